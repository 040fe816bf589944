package trelvon.lib.transfer.usb;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.HashMap;
import java.util.Map;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The bridge on a real JVM against the fake kvapi. */
class KorvUSBChannelTest {
  private KorvUSBChannel channel;

  @BeforeEach
  void setUp() {
    FakeKvapi.reset();
    channel = new KorvUSBChannel();
  }

  @AfterEach
  void tearDown() {
    channel.closeChannel();
  }

  private static int handleOf(KorvUSBChannel channel) throws ReflectiveOperationException {
    Field field = KorvUSBChannel.class.getDeclaredField("CUsbRawTransmitPtr");
    field.setAccessible(true);
    return field.getInt(channel);
  }

  private void open() throws Exception {
    FakeKvapi.setAdapters("\\\\.\\Telvex3000_1\nFake product\n\\\\.\\Telvex3000_3\nOther");
    channel.getDeviceList();
    channel.openChannel("\\\\.\\Telvex3000_1", 19, 4);
  }

  /** What each native answers on an object without a channel: no UnsatisfiedLinkError, the unbound rows. */
  @Test
  void everyNativeIsReachedAndAnswersWithoutAChannel() throws Exception {
    Map<String, Class<?>> expected = new HashMap<>();
    expected.put("getDeviceList", UsbDeviceRemovedException.class);
    expected.put("openChannel", UsbInitDeviceException.class);
    expected.put("getProperty", UsbNoLineException.class);
    expected.put("setProperty", UsbNoLineException.class);
    expected.put("write", UsbNoLineException.class);
    expected.put("readDataAvailable", UsbNoLineException.class);
    expected.put("readNextBlock", UsbNoLineException.class);
    expected.put("TransmitterReady", UsbNoLineException.class);
    int natives = 0;
    for (Method method : KorvUSBChannel.class.getDeclaredMethods()) {
      if (!Modifier.isNative(method.getModifiers())) {
        continue;
      }
      natives++;
      Object[] arguments = new Object[method.getParameterCount()];
      Class<?>[] types = method.getParameterTypes();
      for (int i = 0; i < types.length; i++) {
        arguments[i] = types[i] == int.class ? (Object) 0 : types[i] == String.class ? "x" : null;
        if (types[i] == byte[].class) {
          arguments[i] = new byte[4];
        } else if (types[i] == int[].class) {
          arguments[i] = new int[1];
        }
      }
      Class<?> thrown = null;
      Object result = null;
      try {
        result = method.invoke(channel, arguments);
      } catch (InvocationTargetException e) {
        thrown = e.getCause().getClass();
        assertEquals("thrown from C code", e.getCause().getMessage(), method.getName());
      }
      assertEquals(expected.get(method.getName()), thrown, method.getName());
      if (method.getName().equals("isConnected") || method.getName().equals("isSuspended")) {
        assertEquals(Boolean.TRUE, result, method.getName());
      }
    }
    assertEquals(12, natives);
  }

  @Test
  void theListOpensAChannelWhoseBlocksArriveWithoutTheirHeader() throws Exception {
    FakeKvapi.setAdapters("\\\\.\\Telvex3000_1\nFake product\n\\\\.\\Telvex3000_3\nOther");
    assertArrayEquals(
        new String[] {"\\\\.\\Telvex3000_1", "Fake product", "\\\\.\\Telvex3000_3", "Other"},
        channel.getDeviceList());
    channel.openChannel("\\\\.\\Telvex3000_1", 19, 4);
    assertNotEquals(0, handleOf(channel));
    assertEquals(64, channel.getMaxUseableTransferSize());
    assertFalse(channel.isSuspended());
    assertFalse(channel.readDataAvailable());
    assertThrows(UsbNoDataException.class, () -> channel.readNextBlock());

    assertEquals(12, FakeKvapi.injectBlocks(new byte[] {0x13, 7, 8, 9}, 12));
    for (int i = 0; i < 11; i++) {
      assertTrue(channel.readDataAvailable());
      assertArrayEquals(new byte[] {7, 8, 9}, channel.readNextBlock(), "block " + i);
    }
    assertFalse(channel.readDataAvailable());

    FakeKvapi.injectBlocks(new byte[] {0x13, 1, 2, 3}, 2);
    byte[] buffer = new byte[3];
    channel.readNextBlock(buffer);
    assertArrayEquals(new byte[] {1, 2, 3}, buffer);
    assertThrows(ArrayIndexOutOfBoundsException.class, () -> channel.readNextBlock(new byte[2]));
    assertFalse(channel.readDataAvailable());  // consumed all the same
  }

  @Test
  void badArgumentsGetJavaExceptionsAndSendNothing() throws Exception {
    open();
    byte[] data = new byte[8];
    assertThrows(NullPointerException.class, () -> channel.write(null, 0, 1, 0));
    assertThrows(ArrayIndexOutOfBoundsException.class, () -> channel.write(data, -1, 1, 0));
    assertThrows(ArrayIndexOutOfBoundsException.class, () -> channel.write(data, 0, -1, 0));
    assertThrows(ArrayIndexOutOfBoundsException.class, () -> channel.write(data, 4, 5, 0));
    assertThrows(UsbInvalidValueException.class, () -> channel.write(new byte[65], 0, 65, 0));
    assertThrows(NullPointerException.class, () -> channel.getProperty(1, null));
    assertThrows(UsbInvalidPropertyException.class, () -> channel.getProperty(1, new int[0]));
    assertThrows(UsbInvalidPropertyException.class, () -> channel.getProperty(4, new int[] {9}));
    assertThrows(NullPointerException.class, () -> channel.setProperty(1, null));
    FakeKvapi.injectBlocks(new byte[] {0x13, 5}, 1);
    assertThrows(NullPointerException.class, () -> channel.readNextBlock(null));
    assertTrue(channel.readDataAvailable());  // the block stayed
    int[] values = new int[1];
    assertEquals(1, channel.getProperty(1, values));
    assertEquals(65, values[0]);
    channel.setProperty(1, values);

    KorvUSBChannel other = new KorvUSBChannel();
    assertThrows(UsbInitDeviceException.class, () -> other.openChannel(null, 19, 4));
    assertThrows(UsbInitDeviceException.class, () -> other.openChannel("x".repeat(128), 19, 4));
    assertThrows(UsbInitDeviceException.class, () -> other.openChannel("d", 19, 0));
    assertThrows(UsbInitDeviceException.class, () -> other.openChannel("d", 19, Integer.MAX_VALUE));
    assertEquals(0, handleOf(other));
  }

  @Test
  void transmitterReadyFollowsTheWritesKvapiHoldsAndRefusalsMapToTheirExceptions() throws Exception {
    open();
    FakeKvapi.holdWrites(true);
    byte[] data = {1, 2, 3};
    for (int i = 0; i < 9; i++) {
      assertTrue(channel.TransmitterReady(), "write " + i);
      channel.write(data, 0, 3, 0);
    }
    assertFalse(channel.TransmitterReady());
    assertEquals(9, FakeKvapi.releaseWrites());
    assertTrue(channel.TransmitterReady());
    FakeKvapi.setResults(0, 8, 65, 1);
    assertThrows(UsbWriteErrorException.class, () -> channel.write(data, 0, 3, 0));
    FakeKvapi.setResults(0, 6, 65, 1);
    assertThrows(UsbDeviceRemovedException.class, () -> channel.write(data, 0, 3, 0));
    assertTrue(channel.TransmitterReady());
  }

  @Test
  void closeLeavesTheFieldZeroAndASecondOpenClosesTheFirst() throws Exception {
    open();
    int first = handleOf(channel);
    channel.openChannel("\\\\.\\Telvex3000_1", 19, 4);
    int second = handleOf(channel);
    assertNotEquals(0, second);
    assertNotEquals(first, second);
    channel.closeChannel();
    assertEquals(0, handleOf(channel));
    assertTrue(channel.isSuspended());
    assertTrue(channel.isConnected());
    assertThrows(UsbNoLineException.class, () -> channel.write(new byte[1], 0, 1, 0));
    channel.closeChannel();
  }

  @Test
  void closeWhileBlocksArriveEndsCleanly() throws Exception {
    for (int round = 0; round < 20; round++) {
      open();
      Thread injector = new Thread(() -> FakeKvapi.injectBlocks(new byte[] {0x13, 1, 2}, 100));
      injector.start();
      channel.closeChannel();
      injector.join();
    }
  }
}
