// The Windows-compatible formatter: the conversions and size prefixes of the Microsoft C runtime and of the
// kernel's DbgPrint. Output is always bounded by the caller's capacity.
#include "wincrt.h"

#include <limits.h>
#include <string.h>

namespace {

// The layout of UNICODE_STRING and ANSI_STRING (%wZ, %Z): counted in bytes, not necessarily terminated.
struct CountedString {
  // Bytes, not characters: a wide string with Length 6 prints three units, and no terminator is
  // looked for.
  USHORT Length;
  USHORT MaximumLength;
  const void* Buffer;
};

// Counts every character but stores only those that fit, so length() can exceed the capacity. The
// entry points at the end compare the two to detect truncation. It writes no terminator.
class FormatSink {
public:
  FormatSink(char* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}

  void put(char c)
  {
    // With capacity 4, "abcdef" stores "abcd" and still counts 6. With capacity 0 the buffer is
    // not touched at all.
    if (m_length < m_capacity) {
      m_buffer[m_length] = c;
    }
    ++m_length;
  }
  void repeat(char c, size_t count)
  {
    for (size_t i = 0; i < count; ++i) {
      put(c);
    }
  }
  void write(const char* text, size_t count)
  {
    for (size_t i = 0; i < count; ++i) {
      put(text[i]);
    }
  }
  size_t length() const { return m_length; }

private:
  char* m_buffer;
  size_t m_capacity;
  size_t m_length = 0;
};

// For integers SizeLong reads the same 32-bit argument as SizeDefault, as long is 32 bits wide on
// Windows. It makes a difference for characters and strings, where it selects wide text.
enum SizePrefix { SizeDefault, SizeShort, SizeLong, Size64, SizePointer, SizeWide, SizeLongDouble };

struct Field {
  bool leftAlign = false;
  bool plusSign = false;
  bool blankSign = false;
  bool alternate = false;
  bool zeroPad = false;
  int width = 0;
  // -1 means no precision was given. That differs from 0, which cuts a string to nothing and lets
  // a zero print no digit.
  int precision = -1;
  SizePrefix size = SizeDefault;
};

// Wide characters reach the 8-bit output as the ANSI code page would give them for Latin-1; the rest as '?'.
char narrowOf(WCHAR c)
{
  return c < 0x100 ? static_cast<char>(c) : '?';
}

// Called once before and once after the text; leftAlign decides which of the two calls fills. With
// width 5, length 3 and right alignment, the first call writes two characters and the second none.
// Zeros are used in front only, since behind a value they would change it.
void pad(FormatSink& out, const Field& field, size_t length, bool before)
{
  if (field.width > 0 && static_cast<size_t>(field.width) > length && field.leftAlign != before) {
    out.repeat(field.zeroPad && before ? '0' : ' ', static_cast<size_t>(field.width) - length);
  }
}

void emitNarrow(FormatSink& out, const Field& field, const char* text, size_t length)
{
  // For text, precision is a maximum: "%.2s" with "abc" prints "ab", and the padding is then
  // worked out from the shortened length.
  if (field.precision >= 0 && static_cast<size_t>(field.precision) < length) {
    length = static_cast<size_t>(field.precision);
  }
  pad(out, field, length, true);
  out.write(text, length);
  pad(out, field, length, false);
}

void emitWide(FormatSink& out, const Field& field, const WCHAR* text, size_t length)
{
  if (field.precision >= 0 && static_cast<size_t>(field.precision) < length) {
    length = static_cast<size_t>(field.precision);
  }
  pad(out, field, length, true);
  for (size_t i = 0; i < length; ++i) {
    out.put(narrowOf(text[i]));
  }
  pad(out, field, length, false);
}

size_t wideLength(const WCHAR* text, int precision)
{
  size_t length = 0;
  // The limit is tested before the unit is read, so text without a terminator is fine as long as
  // the precision covers no more than its length.
  while ((precision < 0 || length < static_cast<size_t>(precision)) && text[length] != 0) {
    ++length;
  }
  return length;
}

size_t narrowLength(const char* text, int precision)
{
  if (precision < 0) {
    return strlen(text);
  }
  // memchr looks at no more than precision bytes, so here too an unterminated buffer can be
  // printed with a precision, which strlen would not allow.
  const void* end = memchr(text, 0, static_cast<size_t>(precision));
  return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : static_cast<size_t>(precision);
}

// Builds the number from four parts: padding, prefix, leading zeros and digits. The field is taken
// by value because zeroPad may be cleared here.
void emitInteger(FormatSink& out, Field field, ULONGLONG magnitude, bool negative, bool isSigned, unsigned base,
                 bool upper)
{
  const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The longest case is a 64-bit value in octal, which takes 22 digits.
  char digits[24];
  size_t count = 0;
  // Digits come out lowest first and are written back to front at the end. A magnitude of 0 leaves
  // count at 0, and its single "0" then comes from the default minimum of one digit.
  while (magnitude != 0) {
    digits[count++] = digitSet[magnitude % base];
    magnitude /= base;
  }
  // Precision is the minimum number of digits; a zero with precision 0 prints no digit at all.
  size_t minimum = field.precision >= 0 ? static_cast<size_t>(field.precision) : 1;
  size_t zeros = count < minimum ? minimum - count : 0;

  // Two characters are enough: a sign needs isSigned, which callers pass for base 10 alone, and
  // "0x" belongs to base 16.
  char prefix[2];
  size_t prefixLength = 0;
  if (isSigned) {
    if (negative) {
      prefix[prefixLength++] = '-';
    } else if (field.plusSign) {
      prefix[prefixLength++] = '+';
    } else if (field.blankSign) {
      prefix[prefixLength++] = ' ';
    }
  }
  // In octal the alternate form just guarantees a leading zero, so nothing is added when precision
  // already supplied one: 8 prints as "010" with both "%#o" and "%#.3o". A zero value gets no
  // prefix.
  if (field.alternate && count != 0) {
    if (base == 16) {
      prefix[prefixLength++] = '0';
      prefix[prefixLength++] = upper ? 'X' : 'x';
    } else if (base == 8 && zeros == 0) {
      zeros = 1;
    }
  }
  // An explicit precision overrides the zero flag: "%05.3d" with 7 gives two spaces and "007".
  if (field.precision >= 0) {
    field.zeroPad = false;
  }
  size_t length = prefixLength + zeros + count;
  // Zero fill belongs between sign and digits, space fill in front of the sign: -42 is "-0042"
  // with "%05d" but two spaces and "-42" with "%5d".
  if (field.zeroPad && !field.leftAlign) {
    out.write(prefix, prefixLength);
    pad(out, field, length, true);
  } else {
    pad(out, field, length, true);
    out.write(prefix, prefixLength);
  }
  out.repeat('0', zeros);
  while (count != 0) {
    out.put(digits[--count]);
  }
  pad(out, field, length, false);
}

// The list is passed by pointer so that the caller's position moves on with each read. Each case
// must take exactly the width the prefix promises, or all later arguments are misread.
ULONGLONG unsignedArgument(va_list* args, SizePrefix size)
{
  switch (size) {
  case Size64:
    return va_arg(*args, ULONGLONG);
  case SizePointer:
    return va_arg(*args, ULONG_PTR);
  // A short arrives promoted to int and is cut back here, so "%hx" with 0x12345 prints 2345.
  case SizeShort:
    return static_cast<USHORT>(va_arg(*args, int));
  default:
    return va_arg(*args, ULONG);
  }
}

LONGLONG signedArgument(va_list* args, SizePrefix size)
{
  switch (size) {
  case Size64:
    return va_arg(*args, LONGLONG);
  case SizePointer:
    return va_arg(*args, LONG_PTR);
  // The cut to SHORT brings the sign back: "%hd" with 65535 prints -1.
  case SizeShort:
    return static_cast<SHORT>(va_arg(*args, int));
  default:
    return va_arg(*args, LONG);
  }
}

void emitFloat(FormatSink& out, const Field& field, char conversion, va_list* args)
{
  // Floating point is plain C: a standard C format is rebuilt for this one conversion.
  char format[32];
  size_t n = 0;
  format[n++] = '%';
  if (field.leftAlign)
    format[n++] = '-';
  if (field.plusSign)
    format[n++] = '+';
  if (field.blankSign)
    format[n++] = ' ';
  if (field.alternate)
    format[n++] = '#';
  if (field.zeroPad)
    format[n++] = '0';
  // Width and precision go through as '*' arguments, which keeps the rebuilt format at no more
  // than ten characters and a terminator.
  format[n++] = '*';
  format[n++] = '.';
  format[n++] = '*';
  format[n++] = conversion;
  format[n] = '\0';
  double value = va_arg(*args, double);
  char text[512];
  // snprintf returns the length it wanted, which can exceed the array. The copy is therefore
  // capped at the 511 characters really there.
  int length = snprintf(text, sizeof(text), format, field.width, field.precision < 0 ? 6 : field.precision, value);
  if (length > 0) {
    out.write(text, static_cast<size_t>(length) < sizeof(text) ? static_cast<size_t>(length) : sizeof(text) - 1);
  }
}

// A null descriptor and a null Buffer both print "(null)". Precision can shorten the text further
// but cannot extend it beyond Length.
void emitCounted(FormatSink& out, const Field& field, const CountedString* string, bool wide)
{
  static const char nullText[] = "(null)";
  if (string == nullptr || string->Buffer == nullptr) {
    emitNarrow(out, field, nullText, sizeof(nullText) - 1);
  } else if (wide) {
    emitWide(out, field, static_cast<const WCHAR*>(string->Buffer), string->Length / sizeof(WCHAR));
  } else {
    emitNarrow(out, field, static_cast<const char*>(string->Buffer), string->Length);
  }
}

// Without any digit the result is 0 and p stays put, so "%.s" means precision 0.
int readNumber(const char*& p)
{
  int value = 0;
  while (*p >= '0' && *p <= '9') {
    // Once value reaches INT_MAX / 10, further digits are skipped but still consumed, which avoids
    // signed overflow and keeps them out of the output.
    if (value < INT_MAX / 10) {
      value = value * 10 + (*p - '0');
    }
    ++p;
  }
  return value;
}

} // namespace

// Returns the full length the text needs, even beyond capacity, and leaves termination to the
// caller.
size_t kvFormatV(char* buffer, size_t capacity, const char* format, va_list args)
{
  FormatSink out(buffer, capacity);
  va_list ap;
  // The copy leaves the caller's list alone. It also gives a true va_list whose address can be
  // passed on; a va_list parameter may have decayed to a pointer on platforms where the type is an
  // array.
  va_copy(ap, args);
  static const char nullText[] = "(null)";

  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    const char* start = p++;
    Field field;
    // Flags may come in any order and repeat. A leading '0' is taken here, so it never becomes
    // part of the width.
    for (;; ++p) {
      if (*p == '-')
        field.leftAlign = true;
      else if (*p == '+')
        field.plusSign = true;
      else if (*p == ' ')
        field.blankSign = true;
      else if (*p == '#')
        field.alternate = true;
      else if (*p == '0')
        field.zeroPad = true;
      else
        break;
    }
    if (*p == '*') {
      field.width = va_arg(ap, int);
      // A negative width argument means left alignment. INT_MIN has no positive counterpart, so it
      // becomes INT_MAX.
      if (field.width < 0) {
        field.leftAlign = true;
        field.width = field.width == INT_MIN ? INT_MAX : -field.width;
      }
      ++p;
    } else {
      field.width = readNumber(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        field.precision = va_arg(ap, int);
        if (field.precision < 0) {
          field.precision = -1;
        }
        ++p;
      } else {
        field.precision = readNumber(p);
      }
    }
    // Done after the width, because a negative '*' width can also switch on left alignment.
    if (field.leftAlign) {
      field.zeroPad = false;
    }

    switch (*p) {
    case 'h':
      field.size = SizeShort;
      ++p;
      break;
    case 'l':
      ++p;
      if (*p == 'l') {
        field.size = Size64;
        ++p;
      } else {
        field.size = SizeLong;
      }
      break;
    case 'w':
      field.size = SizeWide;
      ++p;
      break;
    case 'L':
      field.size = SizeLongDouble;
      ++p;
      break;
    case 'z':
    case 't':
      field.size = SizePointer;
      ++p;
      break;
    case 'j':
      field.size = Size64;
      ++p;
      break;
    case 'I':
      // The tests run left to right and stop at the terminator, so a format ending in "%I" is not
      // read past its end.
      if (p[1] == '6' && p[2] == '4') {
        field.size = Size64;
        p += 3;
      } else if (p[1] == '3' && p[2] == '2') {
        field.size = SizeLong;
        p += 3;
      } else {
        field.size = SizePointer;
        ++p;
      }
      break;
    default:
      break;
    }

    char conversion = *p;
    switch (conversion) {
    case '\0':
      // A lone '%' at the end: print what was there.
      out.write(start, static_cast<size_t>(p - start));
      // Steps back so that the loop's own increment lands on the terminator again and ends the
      // loop.
      --p;
      break;
    case '%':
      out.put('%');
      break;
    case 'c':
    case 'C': {
      // Upper case is wide unless 'h' is given, and lower case is narrow unless 'l' or 'w' is.
      bool wide = conversion == 'C' ? field.size != SizeShort : (field.size == SizeLong || field.size == SizeWide);
      char c = wide ? narrowOf(static_cast<WCHAR>(va_arg(ap, int))) : static_cast<char>(va_arg(ap, int));
      Field one = field;
      // Precision does not apply to a character; "%.0c" would otherwise print nothing.
      one.precision = -1;
      emitNarrow(out, one, &c, 1);
      break;
    }
    case 's':
    case 'S': {
      bool wide = conversion == 'S' ? field.size != SizeShort : (field.size == SizeLong || field.size == SizeWide);
      if (wide) {
        const WCHAR* text = va_arg(ap, const WCHAR*);
        if (text == nullptr) {
          emitNarrow(out, field, nullText, sizeof(nullText) - 1);
        } else {
          emitWide(out, field, text, wideLength(text, field.precision));
        }
      } else {
        const char* text = va_arg(ap, const char*);
        // The replacement text obeys precision as well: "%.3s" with null prints "(nu".
        if (text == nullptr) {
          text = nullText;
        }
        emitNarrow(out, field, text, narrowLength(text, field.precision));
      }
      break;
    }
    case 'Z':
      emitCounted(out, field, va_arg(ap, const CountedString*), field.size == SizeWide || field.size == SizeLong);
      break;
    case 'd':
    case 'i': {
      LONGLONG value = signedArgument(&ap, field.size);
      // Negated as unsigned, because the lowest 64-bit value has no positive LONGLONG: it gives
      // 9223372036854775808 without overflow.
      ULONGLONG magnitude = value < 0 ? 0 - static_cast<ULONGLONG>(value) : static_cast<ULONGLONG>(value);
      emitInteger(out, field, magnitude, value < 0, true, 10, false);
      break;
    }
    case 'u':
      emitInteger(out, field, unsignedArgument(&ap, field.size), false, false, 10, false);
      break;
    case 'o':
      emitInteger(out, field, unsignedArgument(&ap, field.size), false, false, 8, false);
      break;
    case 'x':
    case 'X':
      emitInteger(out, field, unsignedArgument(&ap, field.size), false, false, 16, conversion == 'X');
      break;
    case 'p': {
      // Upper-case hex, all digits of the pointer width, no "0x".
      Field pointer = field;
      pointer.precision = static_cast<int>(2 * sizeof(void*));
      pointer.alternate = false;
      emitInteger(out, pointer, reinterpret_cast<ULONG_PTR>(va_arg(ap, void*)), false, false, 16, true);
      break;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      emitFloat(out, field, conversion, &ap);
      break;
    // The argument is still consumed, so that the conversions after it read their own arguments.
    case 'n':
      // Writing through an argument is refused, as the Microsoft runtime does by default.
      (void)va_arg(ap, void*);
      break;
    // No argument is consumed here, since its size is unknown.
    default:
      // Unknown conversion: the character itself, as the kernel's formatter prints it.
      out.put(conversion);
      break;
    }
  }
  va_end(ap);
  return out.length();
}

// Has three outcomes. With count 5, "abcd" is terminated and returns 4, "abcde" fills the buffer
// without a terminator and returns 5, and "abcdef" leaves its first five characters unterminated
// and returns -1.
int kv_vsnprintf(char* buffer, size_t count, const char* format, va_list args)
{
  size_t length = kvFormatV(buffer, count, format, args);
  if (length < count) {
    buffer[length] = '\0';
    return static_cast<int>(length);
  }
  if (length == count && length <= INT_MAX) {
    return static_cast<int>(length);
  }
  return -1;
}

// Unlike kv_vsnprintf, terminates the buffer whenever size is not 0, by holding back one byte.
// With size 5, "abcde" leaves "abcd" and returns -1.
int kv_vsprintf_bounded(char* buffer, size_t size, const char* format, va_list args)
{
  if (size == 0) {
    return -1;
  }
  size_t length = kvFormatV(buffer, size - 1, format, args);
  if (length < size) {
    buffer[length] = '\0';
    return length <= INT_MAX ? static_cast<int>(length) : -1;
  }
  buffer[size - 1] = '\0';
  return -1;
}
