package trelvon.lib.transfer.usb;

/** Thrown by the native side of {@link KorvUSBChannel}. */
public class UsbNoDataException extends Exception {
  private static final long serialVersionUID = 1L;

  public UsbNoDataException(String message) {
    super(message);
  }
}
