package trelvon.lib.transfer.usb;

/** Thrown by the native side of {@link KorvUSBChannel}. */
public class UsbWriteErrorException extends Exception {
  private static final long serialVersionUID = 1L;

  public UsbWriteErrorException(String message) {
    super(message);
  }
}
