/*
 * Formats memory as hex dump lines of up to 16 bytes each. dbDumpLines cuts the data into pieces
 * and passes each finished line to the callback; the line lives on the stack, so a callback that
 * keeps it must copy it.
 */
#include "KDebugTrace.h"

#include <string.h>

// Layout: blanks up to column 20, hex pairs from column 21 three columns apart, "-" at 68, characters from 70.
void dbFormatDumpLine(char* line, const UCHAR* data, ULONG count)
{
  static const char hexDigits[] = "0123456789ABCDEF";
  constexpr size_t hexColumn = 21;
  constexpr size_t dashColumn = 68;
  constexpr size_t textColumn = 70;

  if (count > 16) {
    count = 16;
  }
  memset(line, ' ', DumpLineSize);
  for (ULONG i = 0; i < count; ++i) {
    line[hexColumn + 3 * i] = hexDigits[data[i] >> 4];
    line[hexColumn + 3 * i + 1] = hexDigits[data[i] & 0xF];
  }
  line[dashColumn] = '-';
  size_t column = textColumn;
  for (ULONG i = 0; i < count; ++i) {
    UCHAR c = data[i];
    // With 16 bytes the characters fill columns 70 to 85, and CR, LF and the terminator end at 88,
    // so the line needs at least 89 bytes.
    line[column++] = (c >= 0x20 && c <= 0x7E && c != '!') ? static_cast<char>(c) : '.';
  }
  line[column++] = '\r';
  line[column++] = '\n';
  line[column] = '\0';
}

void dbDumpLines(const void* data, ULONG length, void (*print)(const char* line, void* context), void* context)
{
  const UCHAR* bytes = static_cast<const UCHAR*>(data);
  for (ULONG offset = 0; offset < length; offset += 16) {
    char line[DumpLineSize];
    dbFormatDumpLine(line, bytes + offset, length - offset < 16 ? length - offset : 16);
    print(line, context);
  }
}
