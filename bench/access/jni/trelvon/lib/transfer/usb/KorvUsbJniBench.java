package trelvon.lib.transfer.usb;

import java.util.Arrays;

/**
 * The Java bridge's costs, printed (it never fails). "crossings": ns per call of isConnected (the bare crossing into
 * the bridge) and of readDataAvailable on an open channel (handle lookup and ring lock), with the fake kvapi.
 * "roundtrip": a 64-byte write until readNextBlock hands it back, on the PC that KV_MACHINE names, with kvusb and
 * one adapter model: median and 99th percentile in microseconds, and blocks per second with one write in flight.
 */
public final class KorvUsbJniBench {
  private static final String UNIT1 = "\\\\.\\Telvex3000_1";
  private static final int ROUNDS = 5;
  private static final int CALLS = 2_000_000;
  private static final int ROUND_TRIPS = 2000;
  private static final long BOUND_MILLISECONDS = 30000;

  private interface Call {
    boolean run() throws Exception;
  }

  /** Keeps the calls' answers alive, so that the JIT cannot drop the calls. */
  static volatile int sink;

  private KorvUsbJniBench() {}

  /** The median over the rounds of the ns per call, after a warm-up the JIT compiles the caller in. */
  private static double nanosecondsPerCall(Call call) throws Exception {
    int answers = 0;
    for (int i = 0; i < CALLS; i++) {
      answers += call.run() ? 1 : 0;
    }
    double[] rounds = new double[ROUNDS];
    for (int round = 0; round < ROUNDS; round++) {
      long start = System.nanoTime();
      for (int i = 0; i < CALLS; i++) {
        answers += call.run() ? 1 : 0;
      }
      rounds[round] = (double) (System.nanoTime() - start) / CALLS;
    }
    sink = answers;
    Arrays.sort(rounds);
    return rounds[ROUNDS / 2];
  }

  private static void crossings() throws Exception {
    FakeKvapi.reset();
    FakeKvapi.setAdapters(UNIT1 + "\nFake product");
    KorvUSBChannel channel = new KorvUSBChannel();
    channel.getDeviceList();
    channel.openChannel(UNIT1, 19, 4);
    System.out.printf("isConnected: %.1f ns per call (goal: under 100)%n", nanosecondsPerCall(channel::isConnected));
    System.out.printf(
        "readDataAvailable on an open channel: %.1f ns per call (goal: under 300)%n",
        nanosecondsPerCall(channel::readDataAvailable));
    channel.closeChannel();
  }

  private static void roundTrip() throws Exception {
    KorvUSBChannel channel = new KorvUSBChannel();
    long deadline = System.currentTimeMillis() + BOUND_MILLISECONDS;
    while (channel.getDeviceList().length < 2) {
      if (System.currentTimeMillis() > deadline) {
        System.out.println("round trip: no adapter came up");
        return;
      }
      Thread.sleep(20);
    }
    channel.openChannel(UNIT1, 19, 4);
    byte[] block = new byte[64];
    Arrays.fill(block, (byte) 0x5A);
    double[] microseconds = new double[ROUND_TRIPS];
    long first = System.nanoTime();
    for (int i = 0; i < ROUND_TRIPS; i++) {
      long start = System.nanoTime();
      channel.write(block, 0, block.length, 0);
      while (!channel.readDataAvailable()) {
        if (System.nanoTime() - start > BOUND_MILLISECONDS * 1_000_000L) {
          System.out.println("round trip: a block did not come back");
          channel.closeChannel();
          return;
        }
        // A poll that leaves the processor to kvapi's I/O thread, as a program polling the channel would.
        Thread.yield();
      }
      channel.readNextBlock();
      microseconds[i] = (System.nanoTime() - start) / 1000.0;
    }
    double seconds = (System.nanoTime() - first) / 1e9;
    channel.closeChannel();
    Arrays.sort(microseconds);
    System.out.printf(
        "Java round trip of a 64-byte block: median %.0f us, p99 %.0f us, %.0f blocks per second%n",
        microseconds[ROUND_TRIPS / 2], microseconds[ROUND_TRIPS * 99 / 100], ROUND_TRIPS / seconds);
  }

  public static void main(String[] arguments) throws Exception {
    if (arguments.length == 1 && arguments[0].equals("crossings")) {
      crossings();
    } else if (arguments.length == 1 && arguments[0].equals("roundtrip")) {
      roundTrip();
    } else {
      System.err.println("usage: KorvUsbJniBench crossings|roundtrip");
      System.exit(2);
    }
  }
}
