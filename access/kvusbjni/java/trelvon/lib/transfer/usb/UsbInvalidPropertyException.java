package trelvon.lib.transfer.usb;

/** Thrown by the native side of {@link KorvUSBChannel}. */
public class UsbInvalidPropertyException extends Exception {
  private static final long serialVersionUID = 1L;

  public UsbInvalidPropertyException(String message) {
    super(message);
  }
}
