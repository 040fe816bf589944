/*
 * One pass over the arguments writes the values straight into the caller's settings, so an option
 * that is not given leaves the preset in place. Two options are flags; the others take the
 * argument that follows, which a helper checks as number, digits or printable text. The first
 * problem ends the pass with a message, and settings changed until then stay changed, so after a
 * false result they are not to be used. Apart from --msn, a repeated option replaces its earlier
 * value.
 */
#include <cstdlib>

#include "adapter/AdapterSettings.h"

namespace kvsim {

namespace {

bool parseNumber(const std::string& text, int base, uint64_t maximum, uint64_t* value)
{
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
  // The whole text has to be a number: "12x" leaves end at the x. strtoull accepts a minus sign
  // and wraps the value around, so the sign is refused here.
  if (*end != '\0' || text[0] == '-' || parsed > maximum) {
    return false;
  }
  *value = parsed;
  return true;
}

bool isDigits(const std::string& text)
{
  if (text.empty() || text.size() > 20) {
    return false;
  }
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return true;
}

// ASCII printable, within what the PC's fields take.
bool isPrintable(const std::string& text, size_t maximum)
{
  if (text.empty() || text.size() > maximum) {
    return false;
  }
  for (char ch : text) {
    // Bytes above 0x7F fail either way: they are negative where char is signed and above 0x7E
    // where it is not.
    if (ch < 0x20 || ch > 0x7E) {
      return false;
    }
  }
  return true;
}

} // namespace

bool ParseAdapterArguments(const std::vector<std::string>& args, AdapterSettings* settings, std::string* error)
{
  bool firstMsn = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& option = args[i];
    if (option == "--no-control-channel") {
      settings->HasControlChannel = false;
      continue;
    }
    if (option == "--announce") {
      settings->PushBlocksOnControlChannel = false;
      continue;
    }
    if (i + 1 >= args.size()) {
      *error = "option " + option + " needs a value";
      return false;
    }
    // The next argument is taken whatever it looks like, even when it begins with two dashes.
    const std::string& value = args[++i];
    uint64_t number = 0;
    bool good = true;
    if (option == "--msn") {
      good = isDigits(value);
      // The first --msn replaces the preset numbers, later ones add to it: --msn 11 --msn 22 gives
      // Msn 11 and the one extra number 22.
      if (good && firstMsn) {
        settings->Msn = value;
        settings->ExtraMsns.clear();
        firstMsn = false;
      } else if (good) {
        settings->ExtraMsns.push_back(value);
      }
    } else if (option == "--name") {
      good = isPrintable(value, 60);
      settings->DeviceName = value;
    } else if (option == "--serial") {
      good = isPrintable(value, 19);
      settings->SerialNumber = value;
    } else if (option == "--line") {
      good = isPrintable(value, 64);
      settings->LineName = value;
    } else if (option == "--vid" || option == "--pid" || option == "--bcd") {
      good = parseNumber(value, 16, 0xFFFF, &number);
      // The three options share one check and differ only in the field that the reference picks.
      uint16_t& field = option == "--vid"   ? settings->VendorId
                        : option == "--pid" ? settings->ProductId
                                            : settings->BcdDevice;
      field = static_cast<uint16_t>(number);
    } else if (option == "--bchannels") {
      good = parseNumber(value, 10, 2, &number);
      settings->BChannelCount = static_cast<uint8_t>(number);
    } else if (option == "--fifo") {
      good = parseNumber(value, 10, 0xFFFF, &number) && number >= 64;
      // One size serves both B channels, so this option cannot give them different FIFOs.
      settings->FifoSizes = {static_cast<uint16_t>(number), static_cast<uint16_t>(number)};
    } else if (option == "--max-block") {
      good = parseNumber(value, 10, 0xFFFF, &number) && number >= 2;
      settings->MaxControlTransferSize = static_cast<uint16_t>(number);
    } else if (option == "--fast") {
      good = parseNumber(value, 10, 1000, &number) && number >= 1;
      settings->LineSpeedFactor = static_cast<uint32_t>(number);
    } else if (option == "--receive-delay") {
      good = parseNumber(value, 10, 1000, &number);
      settings->ReceiveDelayMilliseconds = static_cast<uint32_t>(number);
    } else {
      *error = "unknown option " + option;
      return false;
    }
    if (!good) {
      *error = "bad value for " + option + ": " + value;
      return false;
    }
  }
  return true;
}

} // namespace kvsim
