package trelvon.lib.transfer.usb;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * The bridge over the real kvapi on the simulated PC that KV_MACHINE names, with kvusb serving adapter models whose
 * transfer streams loop every block back. The adapters are plugged and unplugged with simpc (kv.simpc).
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class KorvUSBChannelPcTest {
  private static final String UNIT1 = "\\\\.\\Telvex3000_1";
  private static final String UNIT3 = "\\\\.\\Telvex3000_3";
  private static final String[] BOTH = {UNIT1, "TELVEX3000_101", UNIT3, "TELVEX3000_103"};
  private static final long BOUND_MILLISECONDS = 30000;
  private static String port1;

  private static String simpc(String command, String... arguments) throws Exception {
    List<String> line = new ArrayList<>();
    line.add(System.getProperty("kv.simpc"));
    line.add(command);
    line.add(System.getenv("KV_MACHINE"));
    line.addAll(Arrays.asList(arguments));
    Process process = new ProcessBuilder(line).redirectErrorStream(true).start();
    ByteArrayOutputStream output = new ByteArrayOutputStream();
    try (InputStream stream = process.getInputStream()) {
      stream.transferTo(output);
    }
    assertTrue(process.waitFor(BOUND_MILLISECONDS, TimeUnit.MILLISECONDS), "simpc " + command + " ended");
    assertEquals(0, process.exitValue(), "simpc " + command + ": " + output);
    return output.toString();
  }

  /** Plugs an adapter whose line answers to the number (its serial number tells it apart); the port it went into. */
  private static String plug(String msn) throws Exception {
    String output = simpc("plug", "adapter", "--msn", msn, "--serial", "KV30000" + msn);
    int at = output.indexOf("port ");
    assertTrue(at >= 0, output);
    return output.substring(at + 5).split("\\s")[0];
  }

  private static int handleOf(KorvUSBChannel channel) throws ReflectiveOperationException {
    Field field = KorvUSBChannel.class.getDeclaredField("CUsbRawTransmitPtr");
    field.setAccessible(true);
    return field.getInt(channel);
  }

  /** The list once it equals the expected one (a plug or unplug is over once kvusb has heard of it), or the last. */
  private static String[] waitForList(KorvUSBChannel channel, String[] expected) throws Exception {
    long deadline = System.currentTimeMillis() + BOUND_MILLISECONDS;
    for (;;) {
      String[] list;
      try {
        list = channel.getDeviceList();
      } catch (UsbDeviceRemovedException e) {
        list = new String[0];
      }
      if (Arrays.equals(list, expected) || System.currentTimeMillis() > deadline) {
        return list;
      }
      Thread.sleep(20);
    }
  }

  private static byte[] payload(int length, int seed) {
    byte[] data = new byte[length];
    for (int i = 0; i < length; i++) {
      data[i] = (byte) (seed + i);
    }
    return data;
  }

  /** Writes the payload; it comes back through the adapter's loopback without the header kvusb put in front. */
  private static void expectLoopback(KorvUSBChannel channel, byte[] data) throws Exception {
    channel.write(data, 0, data.length, 0);
    long deadline = System.currentTimeMillis() + BOUND_MILLISECONDS;
    while (!channel.readDataAvailable()) {
      if (System.currentTimeMillis() > deadline) {
        fail("no block came back for " + data.length + " bytes");
      }
      Thread.sleep(2);
    }
    assertArrayEquals(data, channel.readNextBlock());
  }

  /** A channel on the stream with queue size 4, opened once the list names both adapters. */
  private static KorvUSBChannel openOnceListed(String unit, int stream) throws Exception {
    KorvUSBChannel channel = new KorvUSBChannel();
    assertArrayEquals(BOTH, waitForList(channel, BOTH));
    channel.openChannel(unit, stream, 4);
    assertNotEquals(0, handleOf(channel));
    return channel;
  }

  /** Units 1, 2 and 3 plugged in that order, then unit 2 unplugged. */
  @BeforeAll
  static void plugAdapters() throws Exception {
    port1 = plug("101");
    String port2 = plug("102");
    plug("103");
    simpc("unplug", port2);
  }

  @Test
  @Order(1)
  void theListNamesUnitsOneAndThreeWithTheirProducts() throws Exception {
    assertArrayEquals(BOTH, waitForList(new KorvUSBChannel(), BOTH));
  }

  @Test
  @Order(2)
  void aStreamLoopsBackIsRefusedWhileItsAdapterIsUnpluggedAndReopensAfterTheReplug() throws Exception {
    KorvUSBChannel channel = openOnceListed(UNIT1, 19);
    for (int length : new int[] {2, 100, channel.getMaxUseableTransferSize()}) {
      expectLoopback(channel, payload(length, length));
    }

    simpc("unplug", port1);
    String[] rest = {UNIT3, "TELVEX3000_103"};
    assertArrayEquals(rest, waitForList(channel, rest));
    // Writes kvapi took before it heard of the removal are handed back; the first refusal is the removal's.
    byte[] late = payload(40, 7);
    long deadline = System.currentTimeMillis() + BOUND_MILLISECONDS;
    boolean refused = false;
    while (!refused && System.currentTimeMillis() < deadline) {
      try {
        if (channel.TransmitterReady()) {
          channel.write(late, 0, late.length, 0);
        } else {
          Thread.sleep(2);
        }
      } catch (UsbDeviceRemovedException e) {
        refused = true;
      }
    }
    assertTrue(refused, "a write on the unplugged adapter throws UsbDeviceRemovedException");

    port1 = plug("101");
    assertArrayEquals(BOTH, waitForList(channel, BOTH));
    while (channel.readDataAvailable()) {
      channel.readNextBlock();
    }
    expectLoopback(channel, payload(30, 9));
    channel.closeChannel();
    assertEquals(0, handleOf(channel));
  }

  /** The last test leaves its channel open: the JVM must still end at once after it. */
  @Test
  @Order(3)
  void aChannelLeftOpenWorks() throws Exception {
    expectLoopback(openOnceListed(UNIT3, 20), payload(16, 3));
  }
}
