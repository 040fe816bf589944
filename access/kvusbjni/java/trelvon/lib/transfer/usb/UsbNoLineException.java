package trelvon.lib.transfer.usb;

/** Thrown by the native side of {@link KorvUSBChannel}. */
public class UsbNoLineException extends Exception {
  private static final long serialVersionUID = 1L;

  public UsbNoLineException(String message) {
    super(message);
  }
}
