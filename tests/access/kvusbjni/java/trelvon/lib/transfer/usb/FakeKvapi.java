package trelvon.lib.transfer.usb;

/** Controls of the fake kvapi that the bridge binds in these tests; the natives live in the fake itself. */
final class FakeKvapi {
  static {
    System.load(System.getProperty("kv.fake.kvapi"));
  }

  private FakeKvapi() {}

  static native void reset();

  /** Name and product pairs separated by newlines. */
  static native void setAdapters(String namesAndProducts);

  static native void setResults(int open, int write, int maxTransferSize, int headerSize);

  static native void holdWrites(boolean hold);

  static native int releaseWrites();

  /** Delivers the block (header included) count times from a thread of the fake. */
  static native int injectBlocks(byte[] block, int count);
}
