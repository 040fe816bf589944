package trelvon.lib.transfer.usb;

/** Thrown by the native side of {@link KorvUSBChannel}. */
public class UsbInvalidValueException extends Exception {
  private static final long serialVersionUID = 1L;

  public UsbInvalidValueException(String message) {
    super(message);
  }
}
