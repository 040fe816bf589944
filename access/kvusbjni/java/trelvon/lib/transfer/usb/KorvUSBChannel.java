package trelvon.lib.transfer.usb;

/**
 * One raw channel on a transfer stream of a USB ISDN adapter, through the native bridge KorvUsbJNINative and kvapi.
 * Received blocks wait in a ring that the caller polls; writes are copied and sent without waiting.
 */
public class KorvUSBChannel {
  static {
    System.loadLibrary("KorvUsbJNINative");
  }

  /** The native record of the open channel, 0 when none. */
  private int CUsbRawTransmitPtr;

  /** The largest payload of one write, set by openChannel. */
  private int maxUseableTransferSize;

  /** The adapters present, as name, product, name, product ... */
  public native String[] getDeviceList() throws UsbDeviceRemovedException, UsbNoLineException;

  public native void openChannel(String device, int channel, int queueSize) throws UsbInitDeviceException;

  public native void closeChannel();

  public native int getProperty(int id, int[] values) throws UsbNoLineException, UsbInvalidPropertyException;

  public native void setProperty(int id, int[] values) throws UsbNoLineException;

  public native void write(byte[] data, int offset, int length, int flags)
      throws UsbNoLineException, UsbDeviceRemovedException, UsbInvalidValueException, UsbWriteErrorException;

  public native boolean readDataAvailable() throws UsbNoLineException, UsbDeviceRemovedException;

  public native byte[] readNextBlock() throws UsbNoLineException, UsbDeviceRemovedException, UsbNoDataException;

  public native void readNextBlock(byte[] buffer)
      throws UsbNoLineException, UsbDeviceRemovedException, UsbNoDataException;

  public native boolean isConnected();

  public native boolean isSuspended();

  public native boolean TransmitterReady() throws UsbNoLineException, UsbDeviceRemovedException;

  public int getMaxUseableTransferSize() {
    return maxUseableTransferSize;
  }
}
