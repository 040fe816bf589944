/*
 * Converts registry keys and their values to line-based text and back, keeping no state between
 * calls. Formatting goes from CmpFormatHive through KeyLine, Quote and FormatData; parsing goes
 * from CmpParseHive through ParseKeyLine, Unquote and ParseData. Both directions share one pair of
 * transcoders, ToUtf8 and FromUtf8, which take the escape rules as a callable, so a change to an
 * escape on one side needs the matching change on the other. A typed form such as sz or dword is
 * written only when the parser would rebuild the same bytes from it; other data goes out as raw
 * hex.
 */
#include "reg_hive.h"

#include <stdio.h>
#include <string.h>

namespace {

// Written as the first line and compared whole on reading, so changing it makes existing hive
// files unreadable.
const char HiveHeader[] = "KVREG 1";

// ---- UTF-16 <-> UTF-8 with escapes ---------------------------------------------------------------------------

void AppendUtf8(std::string& Out, ULONG CodePoint)
{
  // The ranges give one to four bytes. U+20AC takes the third branch: 0x20AC >> 12 is 2, giving
  // E2, the middle six bits give 82 and the low six give AC.
  if (CodePoint < 0x80) {
    Out.push_back((char)CodePoint);
  } else if (CodePoint < 0x800) {
    Out.push_back((char)(0xC0 | (CodePoint >> 6)));
    Out.push_back((char)(0x80 | (CodePoint & 0x3F)));
  } else if (CodePoint < 0x10000) {
    Out.push_back((char)(0xE0 | (CodePoint >> 12)));
    Out.push_back((char)(0x80 | ((CodePoint >> 6) & 0x3F)));
    Out.push_back((char)(0x80 | (CodePoint & 0x3F)));
  } else {
    Out.push_back((char)(0xF0 | (CodePoint >> 18)));
    Out.push_back((char)(0x80 | ((CodePoint >> 12) & 0x3F)));
    Out.push_back((char)(0x80 | ((CodePoint >> 6) & 0x3F)));
    Out.push_back((char)(0x80 | (CodePoint & 0x3F)));
  }
}

// UTF-8 of Text; Escape gives the replacement of a code unit that needs one (Lone marks an unpaired surrogate),
// or an empty string.
template <typename ESCAPE>
std::string ToUtf8(const std::u16string& Text, ESCAPE Escape)
{
  std::string Out;
  for (size_t i = 0; i < Text.size(); i++) {
    char16_t Ch = Text[i];
    // A high surrogate counts as half of a pair only if a low one follows directly; the size test
    // comes first so that Text[i + 1] is not read past the end.
    bool Pair = Ch >= 0xD800 && Ch <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF;
    bool Lone = !Pair && Ch >= 0xD800 && Ch <= 0xDFFF;
    std::string Replacement = Escape(Ch, Lone);
    if (!Replacement.empty()) {
      // A replacement stands for this one code unit only, so the loop moves on by one even in
      // front of a surrogate.
      Out += Replacement;
    } else if (Pair) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(Out, 0x10000 + (((ULONG)Ch - 0xD800) << 10) + ((ULONG)Text[i + 1] - 0xDC00));
      // The low half is already part of the code point; without this step it would be taken for a
      // lone surrogate.
      i++;
    } else {
      AppendUtf8(Out, Ch);
    }
  }
  return Out;
}

// Reads UTF-8 from Pos until Stop; Unescape handles the escape character at Pos (returns false on a bad escape).
template <typename UNESCAPE>
bool FromUtf8(const std::string& Line, size_t& Pos, char Stop, char EscapeChar, UNESCAPE Unescape, std::u16string* Text)
{
  Text->clear();
  while (Pos < Line.size()) {
    unsigned char Ch = (unsigned char)Line[Pos];
    // Pos is left on the stop character, not after it, so the caller can check or skip it. Bytes
    // of a multi-byte sequence are 0x80 or above and cannot be mistaken for an ASCII stop or
    // escape character.
    if (Ch == (unsigned char)Stop) {
      return true;
    }
    if (Ch == (unsigned char)EscapeChar) {
      // Unescape has to move Pos past the whole escape itself, otherwise this loop would see the
      // same character again.
      if (!Unescape(Line, Pos, Text)) {
        return false;
      }
      continue;
    }
    ULONG CodePoint;
    size_t Extra;
    if (Ch < 0x80) {
      CodePoint = Ch;
      Extra = 0;
    } else if ((Ch & 0xE0) == 0xC0) {
      CodePoint = Ch & 0x1F;
      Extra = 1;
    } else if ((Ch & 0xF0) == 0xE0) {
      CodePoint = Ch & 0x0F;
      Extra = 2;
    } else if ((Ch & 0xF8) == 0xF0) {
      CodePoint = Ch & 0x07;
      Extra = 3;
    } else {
      return false;
    }
    // The last byte of the sequence sits at Pos + Extra and must still lie inside the line.
    if (Pos + Extra >= Line.size()) {
      return false;
    }
    for (size_t k = 1; k <= Extra; k++) {
      unsigned char Next = (unsigned char)Line[Pos + k];
      if ((Next & 0xC0) != 0x80) {
        return false;
      }
      CodePoint = (CodePoint << 6) | (Next & 0x3F);
    }
    Pos += Extra + 1;
    // UTF-16 needs two units from here on. For 0x1F600 the remainder is 0xF600, whose upper bits
    // give D83D and lower ten bits DE00.
    if (CodePoint >= 0x10000) {
      Text->push_back((char16_t)(0xD800 + ((CodePoint - 0x10000) >> 10)));
      Text->push_back((char16_t)(0xDC00 + ((CodePoint - 0x10000) & 0x3FF)));
    } else {
      Text->push_back((char16_t)CodePoint);
    }
  }
  // The line ended before Stop, so an unclosed string or key is an error, not a shorter text.
  return false;
}

// Exactly Digits hex digits at Pos, nothing strtoul would also take (signs, blanks, "0x").
bool ReadHex64(const std::string& Line, size_t Pos, size_t Digits, ULONGLONG* Value)
{
  // A zero count is refused as well, so an empty field does not read as the number 0.
  if (Pos + Digits > Line.size() || Digits == 0) {
    return false;
  }
  *Value = 0;
  for (size_t i = Pos; i < Pos + Digits; i++) {
    char Ch = Line[i];
    ULONG Nibble;
    if (Ch >= '0' && Ch <= '9') {
      Nibble = Ch - '0';
    } else if (Ch >= 'a' && Ch <= 'f') {
      Nibble = Ch - 'a' + 10;
    } else if (Ch >= 'A' && Ch <= 'F') {
      Nibble = Ch - 'A' + 10;
    } else {
      return false;
    }
    *Value = *Value << 4 | Nibble;
  }
  return true;
}

// The result is cut to 32 bits, so callers pass at most 8 digits. Value is left alone on failure.
bool ReadHex(const std::string& Line, size_t Pos, size_t Digits, ULONG* Value)
{
  ULONGLONG Wide;
  if (!ReadHex64(Line, Pos, Digits, &Wide)) {
    return false;
  }
  *Value = (ULONG)Wide;
  return true;
}

// Quoted form of a value name or string: backslash escapes for '\', '"', control characters and lone surrogates.
std::string Quote(const std::u16string& Text)
{
  // Control characters must not appear raw, because CmpParseHive cuts the text at each newline
  // before it looks at quotes. The hex escapes have a fixed width, so a digit that follows one in
  // the text is not taken into it.
  return "\"" +
         ToUtf8(Text,
                [](char16_t Ch, bool Lone) -> std::string {
                  // Staying empty tells ToUtf8 to encode the character normally.
                  char Escape[12] = "";
                  if (Ch == u'\\' || Ch == u'"') {
                    snprintf(Escape, sizeof(Escape), "\\%c", (char)Ch);
                  } else if (Ch == u'\n') {
                    return "\\n";
                  } else if (Ch == u'\r') {
                    return "\\r";
                  } else if (Ch == u'\t') {
                    return "\\t";
                  } else if (Ch < 0x20) {
                    snprintf(Escape, sizeof(Escape), "\\x%02X", (unsigned)Ch);
                  } else if (Lone) {
                    snprintf(Escape, sizeof(Escape), "\\u%04X", (unsigned)Ch);
                  }
                  return Escape;
                }) +
         "\"";
}

// Reads a quoted string at Pos; Pos ends after the closing quote.
bool Unquote(const std::string& Line, size_t& Pos, std::u16string* Text)
{
  // Pos is moved through the opening quote, the text and the closing quote, so the caller can go
  // on with whatever follows, such as '=' or a comma.
  if (Pos >= Line.size() || Line[Pos] != '"') {
    return false;
  }
  Pos++;
  auto Unescape = [](const std::string& In, size_t& At, std::u16string* Out) {
    // A backslash as the last character of the line has nothing to escape.
    if (At + 1 >= In.size()) {
      return false;
    }
    char Kind = In[At + 1];
    // Steps over the backslash and the kind letter, so that At is on the first hex digit for the
    // two numeric forms.
    At += 2;
    ULONG Value;
    switch (Kind) {
    case '\\':
      Out->push_back(u'\\');
      return true;
    case '"':
      Out->push_back(u'"');
      return true;
    case 'n':
      Out->push_back(u'\n');
      return true;
    case 'r':
      Out->push_back(u'\r');
      return true;
    case 't':
      Out->push_back(u'\t');
      return true;
    case 'x':
    case 'u': {
      size_t Digits = Kind == 'x' ? 2 : 4;
      if (!ReadHex(In, At, Digits, &Value)) {
        return false;
      }
      Out->push_back((char16_t)Value);
      At += Digits;
      return true;
    }
    default:
      return false;
    }
  };
  if (!FromUtf8(Line, Pos, '"', '\\', Unescape, Text)) {
    return false;
  }
  Pos++;
  return true;
}

// Key lines carry the path as it is, except '%', ']', control characters and lone surrogates as %XXXX.
std::string KeyLine(const std::u16string& Path)
{
  // Backslashes stay single here, unlike in quoted strings. Escaping ']' keeps the closing bracket
  // unambiguous: a key named a]b is written as a%005Db. Escaping '%' itself keeps a literal
  // percent sign from reading as an escape.
  return "[" +
         ToUtf8(Path,
                [](char16_t Ch, bool Lone) -> std::string {
                  char Escape[8] = "";
                  if (Ch == u'%' || Ch == u']' || Ch < 0x20 || Lone) {
                    snprintf(Escape, sizeof(Escape), "%%%04X", (unsigned)Ch);
                  }
                  return Escape;
                }) +
         "]";
}

bool ParseKeyLine(const std::string& Line, std::u16string* Path)
{
  if (Line.size() < 2 || Line.front() != '[' || Line.back() != ']') {
    return false;
  }
  size_t Pos = 1;
  auto Unescape = [](const std::string& In, size_t& At, std::u16string* Out) {
    ULONG Value;
    if (!ReadHex(In, At + 1, 4, &Value)) {
      return false;
    }
    Out->push_back((char16_t)Value);
    // Five characters: the percent sign and its four digits.
    At += 5;
    return true;
  };
  // FromUtf8 stops at the first unescaped bracket, which must also be the last character; "[\A]B]"
  // is therefore refused.
  return FromUtf8(Line, Pos, ']', '%', Unescape, Path) && Pos == Line.size() - 1;
}

// ---- value data ----------------------------------------------------------------------------------------------

std::u16string Chars(const std::vector<UCHAR>& Data)
{
  // Units are built low byte first, whatever the byte order of the machine. An odd last byte would
  // be dropped, which is why the callers check for an even size beforehand.
  std::u16string Text(Data.size() / 2, u'\0');
  for (size_t i = 0; i < Text.size(); i++) {
    Text[i] = (char16_t)(Data[2 * i] | (Data[2 * i + 1] << 8));
  }
  return Text;
}

// The inverse of Chars: 0x20AC is stored as AC 20. No terminator is added, so callers append it to
// Text.
void AppendChars(std::vector<UCHAR>& Data, const std::u16string& Text)
{
  for (char16_t Ch : Text) {
    Data.push_back((UCHAR)(Ch & 0xFF));
    Data.push_back((UCHAR)(Ch >> 8));
  }
}

// A single string with one terminator and no NUL inside.
bool AsString(const std::vector<UCHAR>& Data, std::u16string* Text)
{
  // ParseData puts exactly one terminator back, so only data of that shape may be written as a
  // string. 41 00 00 00 passes as "A", while 41 00 alone lacks the terminator and ends up as
  // hex(1):41,00.
  if (Data.size() < 2 || Data.size() % 2 != 0) {
    return false;
  }
  std::u16string All = Chars(Data);
  if (All.back() != 0) {
    return false;
  }
  All.pop_back();
  if (All.find(u'\0') != std::u16string::npos) {
    return false;
  }
  *Text = All;
  return true;
}

// Non-empty strings, each terminated, then one more terminator.
bool AsMultiString(const std::vector<UCHAR>& Data, std::vector<std::u16string>* Strings)
{
  // A lone terminator passes as an empty list. For "A", "B" the units are A 0 B 0 0; dropping the
  // last leaves A 0 B 0, and the loop takes a string at 0 and one at 2.
  if (Data.size() < 2 || Data.size() % 2 != 0) {
    return false;
  }
  std::u16string All = Chars(Data);
  if (All.back() != 0) {
    return false;
  }
  All.pop_back();
  Strings->clear();
  size_t Start = 0;
  while (Start < All.size()) {
    size_t End = All.find(u'\0', Start);
    // An empty string inside the list would read as its end, so such data is refused here and
    // written as hex.
    if (End == std::u16string::npos || End == Start) {
      return false;
    }
    Strings->push_back(All.substr(Start, End - Start));
    Start = End + 1;
  }
  return true;
}

std::string HexBytes(const std::vector<UCHAR>& Data)
{
  std::string Out;
  // Just large enough for a comma, two digits and the terminating NUL.
  char Byte[4];
  for (size_t i = 0; i < Data.size(); i++) {
    snprintf(Byte, sizeof(Byte), i == 0 ? "%02x" : ",%02x", Data[i]);
    Out += Byte;
  }
  return Out;
}

std::string FormatData(const CM_VALUE& Value)
{
  std::u16string Text;
  std::vector<std::u16string> Strings;
  char Number[32];
  // A case returns only when the data fits its type; otherwise it breaks out to the generic hex
  // form below. A REG_DWORD of three bytes 01 00 00 becomes hex(4):01,00,00, which keeps both the
  // type and the odd size.
  switch (Value.Type) {
  case REG_DWORD:
    if (Value.Data.size() == 4) {
      // The top byte is cast first because shifting a value of 0x80 or more by 24 would not fit in
      // a signed int.
      ULONG Dword = Value.Data[0] | Value.Data[1] << 8 | Value.Data[2] << 16 | (ULONG)Value.Data[3] << 24;
      snprintf(Number, sizeof(Number), "dword:%08x", (unsigned)Dword);
      return Number;
    }
    break;
  case REG_QWORD:
    if (Value.Data.size() == 8) {
      ULONGLONG Qword = 0;
      // Runs from the highest byte down, so that Data[0] ends up as the lowest eight bits.
      for (int i = 7; i >= 0; i--) {
        Qword = Qword << 8 | Value.Data[i];
      }
      snprintf(Number, sizeof(Number), "qword:%016llx", (unsigned long long)Qword);
      return Number;
    }
    break;
  case REG_SZ:
  case REG_EXPAND_SZ:
    if (AsString(Value.Data, &Text)) {
      return std::string(Value.Type == REG_SZ ? "sz:" : "expand_sz:") + Quote(Text);
    }
    break;
  case REG_MULTI_SZ:
    if (AsMultiString(Value.Data, &Strings)) {
      std::string Out = "multi_sz:";
      for (size_t i = 0; i < Strings.size(); i++) {
        Out += (i == 0 ? "" : ",") + Quote(Strings[i]);
      }
      return Out;
    }
    break;
  case REG_BINARY:
    return "hex:" + HexBytes(Value.Data);
  default:
    break;
  }
  snprintf(Number, sizeof(Number), "hex(%x):", (unsigned)Value.Type);
  return Number + HexBytes(Value.Data);
}

// Accepts the output of HexBytes, including empty text for empty data. Each byte needs two digits,
// and a comma must be followed by another byte.
bool ParseHexBytes(const std::string& Text, std::vector<UCHAR>* Data)
{
  Data->clear();
  size_t Pos = 0;
  while (Pos < Text.size()) {
    ULONG Byte;
    if (!ReadHex(Text, Pos, 2, &Byte)) {
      return false;
    }
    Data->push_back((UCHAR)Byte);
    Pos += 2;
    if (Pos < Text.size()) {
      if (Text[Pos] != ',') {
        return false;
      }
      Pos++;
      if (Pos == Text.size()) {
        return false;
      }
    }
  }
  return true;
}

// Rest is set only on a match, so several prefixes can be tried in turn with the same variable. A
// Text shorter than Prefix simply does not match.
bool StartsWith(const std::string& Text, const char* Prefix, std::string* Rest)
{
  size_t Length = strlen(Prefix);
  if (Text.compare(0, Length, Prefix) != 0) {
    return false;
  }
  *Rest = Text.substr(Length);
  return true;
}

// "dword:" and "qword:" data: exactly two hex digits a byte, stored little-endian.
bool ParseNumber(const std::string& Text, ULONG Type, size_t Size, CM_VALUE* Value)
{
  ULONGLONG Number;
  // The digit count is fixed, so "dword:1" is refused. "00000001" gives the bytes 01 00 00 00. The
  // bytes are appended, which relies on ParseData having emptied Data.
  if (Text.size() != 2 * Size || !ReadHex64(Text, 0, 2 * Size, &Number)) {
    return false;
  }
  Value->Type = Type;
  for (size_t i = 0; i < Size; i++) {
    Value->Data.push_back((UCHAR)(Number >> (8 * i)));
  }
  return true;
}

// Picks the reader by prefix. On failure Value may be partly filled, so callers must drop it.
bool ParseData(const std::string& Text, CM_VALUE* Value)
{
  std::string Rest;
  Value->Data.clear();
  if (StartsWith(Text, "dword:", &Rest)) {
    return ParseNumber(Rest, REG_DWORD, 4, Value);
  }
  if (StartsWith(Text, "qword:", &Rest)) {
    return ParseNumber(Rest, REG_QWORD, 8, Value);
  }
  bool Expand = StartsWith(Text, "expand_sz:", &Rest);
  // When expand_sz matched, the second test is skipped and Rest still holds the text after that
  // prefix.
  if (Expand || StartsWith(Text, "sz:", &Rest)) {
    std::u16string String;
    size_t Pos = 0;
    if (!Unquote(Rest, Pos, &String) || Pos != Rest.size()) {
      return false;
    }
    Value->Type = Expand ? REG_EXPAND_SZ : REG_SZ;
    // Puts back the terminator that AsString took off.
    AppendChars(Value->Data, String + u'\0');
    return true;
  }
  if (StartsWith(Text, "multi_sz:", &Rest)) {
    Value->Type = REG_MULTI_SZ;
    size_t Pos = 0;
    while (Pos < Rest.size()) {
      std::u16string String;
      if (!Unquote(Rest, Pos, &String) || String.empty()) {
        return false;
      }
      AppendChars(Value->Data, String + u'\0');
      if (Pos < Rest.size() && Rest[Pos++] != ',') {
        return false;
      }
    }
    // The list's own terminator; with no strings at all it is the only unit stored.
    AppendChars(Value->Data, std::u16string(1, u'\0'));
    return true;
  }
  if (StartsWith(Text, "hex:", &Rest)) {
    Value->Type = REG_BINARY;
    return ParseHexBytes(Rest, &Value->Data);
  }
  if (StartsWith(Text, "hex(", &Rest)) {
    size_t Close = Rest.find("):");
    if (Close == std::string::npos || Close == 0) {
      return false;
    }
    // Close is both the index of the bracket and the number of type digits: 1 for "hex(7):". The
    // limit of 8 keeps the type within 32 bits.
    return Close <= 8 && ReadHex(Rest, 0, Close, &Value->Type) && ParseHexBytes(Rest.substr(Close + 2), &Value->Data);
  }
  return false;
}

} // namespace

std::string CmpFormatHive(const std::vector<CM_HIVE_KEY>& Keys)
{
  std::string Text = std::string(HiveHeader) + "\n";
  for (const CM_HIVE_KEY& Key : Keys) {
    Text += "\n" + KeyLine(Key.Path) + "\n";
    for (const CM_VALUE& Value : Key.Values) {
      // A value without a name is written as a bare @. One that is really named @ is quoted, so
      // the two do not clash.
      Text += (Value.Name.empty() ? std::string("@") : Quote(Value.Name)) + "=" + FormatData(Value) + "\n";
    }
  }
  return Text;
}

// On failure Keys holds what was read before the bad line, so it is not to be used. Repeated keys
// and values are kept as separate entries, and merging them is left to the caller.
bool CmpParseHive(const std::string& Text, std::vector<CM_HIVE_KEY>* Keys, size_t* Line)
{
  Keys->clear();
  size_t Start = 0;
  *Line = 0;
  bool SawHeader = false;
  while (Start <= Text.size()) {
    size_t End = Text.find('\n', Start);
    std::string Current = Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    // Allows files saved with CRLF line ends.
    if (!Current.empty() && Current.back() == '\r') {
      Current.pop_back();
    }
    ++*Line;
    // One past the size marks the end, so a last line without a newline is still read, and text
    // ending in a newline yields one more empty line, which is skipped.
    Start = End == std::string::npos ? Text.size() + 1 : End + 1;
    if (!SawHeader) {
      if (Current != HiveHeader) {
        return false;
      }
      SawHeader = true;
      continue;
    }
    if (Current.empty() || Current[0] == ';') {
      continue;
    }
    if (Current[0] == '[') {
      CM_HIVE_KEY Key;
      if (!ParseKeyLine(Current, &Key.Path)) {
        return false;
      }
      Keys->push_back(std::move(Key));
      continue;
    }
    // A value line belongs to the key line above it, so one before the first key is an error.
    if (Keys->empty()) {
      return false;
    }
    CM_VALUE Value;
    size_t Pos = 0;
    if (Current[0] == '@') {
      Pos = 1;
    } else if (!Unquote(Current, Pos, &Value.Name)) {
      return false;
    }
    // The '=' must follow the name directly; blanks around it are not skipped.
    if (Pos >= Current.size() || Current[Pos] != '=' || !ParseData(Current.substr(Pos + 1), &Value)) {
      return false;
    }
    Keys->back().Values.push_back(std::move(Value));
  }
  return SawHeader;
}
