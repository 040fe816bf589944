/*
 * Turns the raw bytes of a DIALOGEX resource into a DIALOG_TEMPLATE, field by field in the order
 * in which they are stored. One reader carries the position through the header and then through
 * the items, so a read that is left out or moved misplaces those after it. The reader remembers a
 * failed read and gives zeros from then on, which lets the parsing code read a whole group of
 * fields and check for failure once at its end. Class ordinals stay numbers in the result; a
 * separate lookup turns them into class names.
 */
#include "DialogTemplate.h"

#include <string.h>

#include <utility>

namespace {

constexpr WORD kExtendedVersion = 1;
constexpr WORD kExtendedSignature = 0xFFFF;
constexpr WORD kOrdinalMark = 0xFFFF;

// A little-endian reader that stops for good at the first read past the end.
class CTemplateReader {
public:
  CTemplateReader(const BYTE* data, size_t size) : m_Data(data), m_Size(size) {}

  bool Ok() const { return m_Ok; }

  WORD Word()
  {
    BYTE bytes[2] = {};
    Take(bytes, sizeof(bytes));
    return static_cast<WORD>(bytes[0] | (bytes[1] << 8));
  }
  DWORD Dword()
  {
    // Read in its own statement because C++ leaves the order of two calls within one expression
    // open. The bytes 34 12 78 56 give 0x56781234.
    const DWORD low = Word();
    return low | (static_cast<DWORD>(Word()) << 16);
  }
  SHORT Short() { return static_cast<SHORT>(Word()); }
  BYTE Byte()
  {
    BYTE value = 0;
    Take(&value, 1);
    return value;
  }
  std::u16string Text()
  {
    std::u16string text;
    for (;;) {
      const WORD unit = Word();
      if (!m_Ok || unit == 0) {
        return text;
      }
      text.push_back(static_cast<char16_t>(unit));
    }
  }
  // 0: none; 0xFFFF and an ordinal; otherwise a text.
  TEMPLATE_NAME Name()
  {
    TEMPLATE_NAME name;
    const size_t start = m_Offset;
    const WORD first = Word();
    if (first == kOrdinalMark) {
      name.IsOrdinal = true;
      name.Ordinal = Word();
    } else if (first != 0) {
      // The unit just read is already the first character of the text, so the reader steps back
      // and reads it again.
      m_Offset = start;
      name.Text = Text();
    }
    return name;
  }
  void Bytes(size_t count, std::vector<BYTE>* bytes)
  {
    if (count > m_Size - m_Offset) {
      m_Ok = false;
      return;
    }
    bytes->assign(m_Data + m_Offset, m_Data + m_Offset + count);
    m_Offset += count;
  }
  void AlignToDword()
  {
    // Offsets count from the start of the template: 62 becomes 64, and 64 stays. Padding cut off
    // at the end is no failure by itself; the next read fails.
    const size_t aligned = (m_Offset + 3) & ~static_cast<size_t>(3);
    m_Offset = aligned <= m_Size ? aligned : m_Size;
  }

private:
  void Take(BYTE* bytes, size_t count)
  {
    if (!m_Ok || count > m_Size - m_Offset) {
      m_Ok = false;
      return;
    }
    memcpy(bytes, m_Data + m_Offset, count);
    m_Offset += count;
  }

  const BYTE* const m_Data;
  const size_t m_Size;
  // Stays at or below m_Size, so that m_Size - m_Offset in the bounds checks cannot wrap around.
  size_t m_Offset = 0;
  bool m_Ok = true;
};

bool ParseItem(CTemplateReader* reader, DIALOG_ITEM_TEMPLATE* item)
{
  reader->AlignToDword();
  item->HelpId = reader->Dword();
  item->ExStyle = reader->Dword();
  item->Style = reader->Dword();
  item->X = reader->Short();
  item->Y = reader->Short();
  item->Width = reader->Short();
  item->Height = reader->Short();
  item->Id = reader->Dword();
  item->ClassName = reader->Name();
  item->Title = reader->Name();
  const WORD extra = reader->Word();
  reader->Bytes(extra, &item->CreationData);
  return reader->Ok();
}

} // namespace

namespace DialogTemplate {

bool Parse(const BYTE* data, size_t size, DIALOG_TEMPLATE* dialog)
{
  CTemplateReader reader(data, size);
  if (reader.Word() != kExtendedVersion || reader.Word() != kExtendedSignature) {
    return false;
  }
  dialog->HelpId = reader.Dword();
  dialog->ExStyle = reader.Dword();
  dialog->Style = reader.Dword();
  const WORD itemCount = reader.Word();
  dialog->X = reader.Short();
  dialog->Y = reader.Short();
  dialog->Width = reader.Short();
  dialog->Height = reader.Short();
  dialog->Menu = reader.Name();
  dialog->ClassName = reader.Name();
  dialog->Title = reader.Text();
  if ((dialog->Style & DS_SETFONT) != 0) {
    dialog->PointSize = reader.Word();
    dialog->Weight = reader.Word();
    dialog->Italic = reader.Byte();
    dialog->CharSet = reader.Byte();
    dialog->FaceName = reader.Text();
  }
  // A header cut off before its item count reads a count of 0 and would otherwise pass as a
  // template without items.
  if (!reader.Ok()) {
    return false;
  }
  // Item by item, so that a count the bytes do not hold costs nothing.
  for (WORD i = 0; i < itemCount; i++) {
    DIALOG_ITEM_TEMPLATE item;
    if (!ParseItem(&reader, &item)) {
      // The header fields already stored in the dialog stay, so callers must go by the return
      // value.
      dialog->Items.clear();
      return false;
    }
    dialog->Items.push_back(std::move(item));
  }
  return true;
}

LPCSTR OrdinalClassName(WORD ordinal)
{
  switch (ordinal) {
  case 0x0080:
    return "Button";
  case 0x0081:
    return "Edit";
  case 0x0082:
    return "Static";
  case 0x0083:
    return "ListBox";
  case 0x0084:
    return "ScrollBar";
  case 0x0085:
    return "ComboBox";
  default:
    return nullptr;
  }
}

} // namespace DialogTemplate
