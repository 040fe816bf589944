package trelvon.lib.transfer.usb;

/** Thrown by the native side of {@link KorvUSBChannel}. */
public class UsbInitDeviceException extends Exception {
  private static final long serialVersionUID = 1L;

  public UsbInitDeviceException(String message) {
    super(message);
  }
}
