package trelvon.lib.transfer.usb;

/** Thrown by the native side of {@link KorvUSBChannel}. */
public class UsbDeviceRemovedException extends Exception {
  private static final long serialVersionUID = 1L;

  public UsbDeviceRemovedException(String message) {
    super(message);
  }
}
