// USBD status codes checked against a peer: tshark's USBPcap dissector names each code it knows, and every name
// it gives must be the one this header gives the same number.
#include <gtest/gtest.h>

#include <usb.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

#include "UsbPcapWriter.h"

namespace {

// Writes a capture with one record per status code, has tshark print it as text, and compares the
// printed names with the identifiers in the table. A record is tied to its table entry by IRP ID,
// which is the index plus one: the writer stores it, DecodeNames uses it as the map key, and the
// test looks names up by it.
#define USBD_STATUS_ENTRY(Name)                                                                                        \
  {                                                                                                                    \
#Name, Name                                                                                                        \
  }

// The text is the macro argument before expansion, so each string is exactly the identifier that
// supplies the number beside it. Entries may be reordered freely, since the IRP IDs are derived
// from the position at run time.
const std::pair<const char*, USBD_STATUS> Statuses[] = {
    USBD_STATUS_ENTRY(USBD_STATUS_SUCCESS),
    USBD_STATUS_ENTRY(USBD_STATUS_PENDING),
    USBD_STATUS_ENTRY(USBD_STATUS_CRC),
    USBD_STATUS_ENTRY(USBD_STATUS_BTSTUFF),
    USBD_STATUS_ENTRY(USBD_STATUS_DATA_TOGGLE_MISMATCH),
    USBD_STATUS_ENTRY(USBD_STATUS_STALL_PID),
    USBD_STATUS_ENTRY(USBD_STATUS_DEV_NOT_RESPONDING),
    USBD_STATUS_ENTRY(USBD_STATUS_PID_CHECK_FAILURE),
    USBD_STATUS_ENTRY(USBD_STATUS_UNEXPECTED_PID),
    USBD_STATUS_ENTRY(USBD_STATUS_DATA_OVERRUN),
    USBD_STATUS_ENTRY(USBD_STATUS_DATA_UNDERRUN),
    USBD_STATUS_ENTRY(USBD_STATUS_RESERVED1),
    USBD_STATUS_ENTRY(USBD_STATUS_RESERVED2),
    USBD_STATUS_ENTRY(USBD_STATUS_BUFFER_OVERRUN),
    USBD_STATUS_ENTRY(USBD_STATUS_BUFFER_UNDERRUN),
    USBD_STATUS_ENTRY(USBD_STATUS_NOT_ACCESSED),
    USBD_STATUS_ENTRY(USBD_STATUS_FIFO),
    USBD_STATUS_ENTRY(USBD_STATUS_XACT_ERROR),
    USBD_STATUS_ENTRY(USBD_STATUS_BABBLE_DETECTED),
    USBD_STATUS_ENTRY(USBD_STATUS_DATA_BUFFER_ERROR),
    USBD_STATUS_ENTRY(USBD_STATUS_ENDPOINT_HALTED),
    USBD_STATUS_ENTRY(USBD_STATUS_NO_MEMORY),
    USBD_STATUS_ENTRY(USBD_STATUS_INVALID_URB_FUNCTION),
    USBD_STATUS_ENTRY(USBD_STATUS_INVALID_PARAMETER),
    USBD_STATUS_ENTRY(USBD_STATUS_ERROR_BUSY),
    USBD_STATUS_ENTRY(USBD_STATUS_REQUEST_FAILED),
    USBD_STATUS_ENTRY(USBD_STATUS_INVALID_PIPE_HANDLE),
    USBD_STATUS_ENTRY(USBD_STATUS_NO_BANDWIDTH),
    USBD_STATUS_ENTRY(USBD_STATUS_INTERNAL_HC_ERROR),
    USBD_STATUS_ENTRY(USBD_STATUS_ERROR_SHORT_TRANSFER),
    USBD_STATUS_ENTRY(USBD_STATUS_BAD_START_FRAME),
    USBD_STATUS_ENTRY(USBD_STATUS_ISOCH_REQUEST_FAILED),
    USBD_STATUS_ENTRY(USBD_STATUS_FRAME_CONTROL_OWNED),
    USBD_STATUS_ENTRY(USBD_STATUS_FRAME_CONTROL_NOT_OWNED),
    USBD_STATUS_ENTRY(USBD_STATUS_NOT_SUPPORTED),
    USBD_STATUS_ENTRY(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR),
    USBD_STATUS_ENTRY(USBD_STATUS_INSUFFICIENT_RESOURCES),
    USBD_STATUS_ENTRY(USBD_STATUS_SET_CONFIG_FAILED),
    USBD_STATUS_ENTRY(USBD_STATUS_BUFFER_TOO_SMALL),
    USBD_STATUS_ENTRY(USBD_STATUS_INTERFACE_NOT_FOUND),
    USBD_STATUS_ENTRY(USBD_STATUS_INAVLID_PIPE_FLAGS),
    USBD_STATUS_ENTRY(USBD_STATUS_TIMEOUT),
    USBD_STATUS_ENTRY(USBD_STATUS_DEVICE_GONE),
    USBD_STATUS_ENTRY(USBD_STATUS_STATUS_NOT_MAPPED),
    USBD_STATUS_ENTRY(USBD_STATUS_CANCELED),
};

// The names tshark prints for each record's status, by record number (its IRP ID).
std::map<ULONGLONG, std::string> DecodeNames(const std::string& Pcap)
{
  // The path stands in single quotes for the shell, so it must not contain one. The -V option
  // prints the full field tree, where both lines searched for below appear.
  std::string Command = std::string(KV_TSHARK) + " -r '" + Pcap + "' -V 2>/dev/null";
  std::map<ULONGLONG, std::string> Names;
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == NULL) {
    // An empty map makes the caller's size check fail, so a tshark that cannot be started is not
    // taken for a pass.
    return Names;
  }
  std::array<char, 1024> Line;
  // Carries the latest IRP ID from its own line to the status line that follows it.
  ULONGLONG Irp = 0;
  while (fgets(Line.data(), (int)Line.size(), Pipe) != NULL) {
    std::string Text(Line.data());
    size_t At = Text.find("IRP ID: ");
    if (At != std::string::npos) {
      // The 8 skips "IRP ID: ", and base 0 lets strtoull accept a 0x prefix, so
      // "0x0000000000000003" gives 3.
      Irp = strtoull(Text.c_str() + At + 8, NULL, 0);
    }
    At = Text.find("IRP USBD_STATUS: ");
    if (At != std::string::npos) {
      std::string Name = Text.substr(At + 17);
      // Keeps only the first word: "USBD_STATUS_CRC (0xc0000001)" becomes "USBD_STATUS_CRC".
      Names[Irp] = Name.substr(0, Name.find(' '));
    }
  }
  pclose(Pipe);
  return Names;
}

TEST(UsbdStatusPeerTest, TsharkNamesEveryCodeAsThisHeaderDoes)
{
  char Path[] = "/tmp/kvusbdstatusXXXXXX";
  // Creates the file and replaces the X's in Path in place; the descriptor is closed at once
  // because the writer opens the file by name.
  int File = mkstemp(Path);
  ASSERT_GE(File, 0);
  close(File);
  CUsbPcapWriter Writer;
  ASSERT_TRUE(Writer.Open(Path));
  for (size_t Index = 0; Index < ARRAYSIZE(Statuses); Index++) {
    USBPCAP_RECORD Record;
    // Counting from 1 keeps 0, the parser's starting value, from matching a real record.
    Record.IrpId = Index + 1;
    Record.Status = Statuses[Index].second;
    Record.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    // A completion on a bulk IN endpoint is the same in each record, so only the ID and the status
    // vary.
    Record.Completion = true;
    Record.Endpoint = 0x81;
    Record.Transfer = USBPCAP_TRANSFER::Bulk;
    Writer.Write(Record);
  }
  // Closed before tshark reads it, so that the capture is complete on disk.
  Writer.Close();

  std::map<ULONGLONG, std::string> Names = DecodeNames(Path);
  // Without this check a lost record would yield an empty name below and be skipped as a code
  // tshark does not know.
  ASSERT_EQ(Names.size(), ARRAYSIZE(Statuses)) << "tshark did not decode every record";
  ULONG Named = 0;
  for (size_t Index = 0; Index < ARRAYSIZE(Statuses); Index++) {
    const std::string& Name = Names[Index + 1];
    // True unless the name begins with the prefix, since rfind from position 0 can match only
    // there.
    if (Name.rfind("USBD_STATUS_", 0) != 0) {
      continue; // a code tshark does not know
    }
    Named++;
    // Two names keep the Windows headers' misspelling "INAVLID"; tshark spells them right.
    std::string Ours = Statuses[Index].first;
    size_t Typo = Ours.find("INAVLID");
    if (Typo != std::string::npos) {
      // Both spellings have 7 letters, so USBD_STATUS_INAVLID_PIPE_FLAGS becomes
      // USBD_STATUS_INVALID_PIPE_FLAGS with the rest untouched.
      Ours.replace(Typo, 7, "INVALID");
    }
    EXPECT_EQ(Name, Ours) << std::hex << (ULONG)Statuses[Index].second;
  }
  // Unknown codes are skipped, so this floor keeps the test from passing with hardly a comparison
  // made.
  EXPECT_GE(Named, 30u) << "tshark knew too few codes to check anything";
  unlink(Path);
}

} // namespace
