// The INF reader on texts of its own: the grammar the package's INFs use, and the parse errors setupapi gives for
// what lies outside it, with the line they name.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "InfFile.h"

namespace {

// Short INF texts go through CInfFile::Parse, and the tests look up what it stored or which error
// and line it gave. Parsed serves texts that must be accepted: it reports a failure with its line,
// yet still returns the object, so the checks after it run too. FieldsOf then reads one line of a
// section by its index from 0. Refused texts call Parse directly and compare the code with
// ErrorLine.
CInfFile Parsed(const std::string& text)
{
  CInfFile inf;
  EXPECT_EQ(inf.Parse(text.data(), text.size()), static_cast<DWORD>(NO_ERROR)) << "line " << inf.ErrorLine();
  return inf;
}

// A missing section or index gives the marker "<missing>" instead of an empty list, because an
// empty list is a valid result for a line such as "y =".
std::vector<std::string> FieldsOf(const CInfFile& inf, const std::string& section, size_t line)
{
  const std::vector<INF_LINE>* lines = inf.Section(section);
  if (lines == nullptr || line >= lines->size()) {
    return {"<missing>"};
  }
  return (*lines)[line].Fields;
}

// One text holds the whole grammar, and its [Strings] section comes last, so the %Maker% and
// %Desc% keys can only be replaced once the full text has been read.
TEST(InfFileTest, SectionsKeysAndFieldsOfTheGrammar)
{
  const CInfFile inf = Parsed("; a driver package\r\n"
                              "[Version]\r\n"
                              "Signature   = \"$Windows NT$\"   ; the style\r\n"
                              "Class=KvCapi\r\n"
                              "ClassGuid = {4B565054-0002-4000-8000-000000000002}\r\n"
                              "\r\n"
                              "[Manufacturer]\r\n"
                              "%Maker% = Models, NTamd64\r\n"
                              "[models.ntamd64]\r\n"
                              "%Desc% = Install, kvcapi\r\n"
                              "[Install.NTamd64]\r\n"
                              "CopyFiles = Drivers, \\\r\n"
                              "            Libraries\r\n"
                              "AddReg = Params\r\n"
                              "[Params]\r\n"
                              "HKR,,\"Semi;colon\",0x00010001,1\r\n"
                              "HKR,, Quoted , 0, \"a \"\"quoted\"\" text\"\r\n"
                              "HKR,,Percent,,\"100%% sure\"\r\n"
                              "HKR,,Unknown,,%NotThere%\r\n"
                              "kvcapi.sys\r\n"
                              "[Strings]\r\n"
                              "Maker = \"Korvel\"\r\n"
                              "desc=\"Korvel CAPI 2.0 driver\"\r\n");
  std::string value;
  // Section names and keys are found whatever their case.
  ASSERT_TRUE(inf.Value("VERSION", "signature", &value));
  // The quotes are removed, and so is the comment after them.
  EXPECT_EQ(value, "$Windows NT$");
  ASSERT_TRUE(inf.Value("Version", "ClassGuid", &value));
  EXPECT_EQ(value, "{4B565054-0002-4000-8000-000000000002}");
  // The key is looked up by its replaced text, Korvel, and not by %Maker%.
  ASSERT_TRUE(inf.Value("Manufacturer", "Korvel", &value));
  EXPECT_EQ(FieldsOf(inf, "Manufacturer", 0), (std::vector<std::string>{"Models", "NTamd64"}));
  ASSERT_TRUE(inf.Value("Models.NTamd64", "Korvel CAPI 2.0 driver", &value));
  EXPECT_EQ(FieldsOf(inf, "Models.NTamd64", 0), (std::vector<std::string>{"Install", "kvcapi"}));
  // The backslash at the end of the line joins the next one, whose leading spaces do not become
  // part of the field.
  EXPECT_EQ(FieldsOf(inf, "Install.NTamd64", 0), (std::vector<std::string>{"Drivers", "Libraries"}));
  // A semicolon inside quotes is text and starts no comment, and the two commas in a row keep an
  // empty field between them.
  EXPECT_EQ(FieldsOf(inf, "Params", 0), (std::vector<std::string>{"HKR", "", "Semi;colon", "0x00010001", "1"}));
  // Spaces around an unquoted field are dropped, and a doubled quote inside quotes stands for one.
  EXPECT_EQ(FieldsOf(inf, "Params", 1), (std::vector<std::string>{"HKR", "", "Quoted", "0", "a \"quoted\" text"}));
  // %% stands for a single percent sign.
  EXPECT_EQ(FieldsOf(inf, "Params", 2), (std::vector<std::string>{"HKR", "", "Percent", "", "100% sure"}));
  // A string key that [Strings] does not define stays as written, percent signs included.
  EXPECT_EQ(FieldsOf(inf, "Params", 3), (std::vector<std::string>{"HKR", "", "Unknown", "", "%NotThere%"}));
  const std::vector<INF_LINE>& params = *inf.Section("Params");
  // A line without an equals sign has no key, and its text is the first field.
  EXPECT_FALSE(params[4].HasKey);
  EXPECT_EQ(params[4].Fields, std::vector<std::string>{"kvcapi.sys"});
  // Lines are counted from 1 through the whole text, with comment, empty and continued lines
  // included.
  EXPECT_EQ(params[4].Number, 20u);
  EXPECT_EQ(inf.Section("Missing"), nullptr);
  EXPECT_FALSE(inf.Value("Version", "DriverVer", &value));
}

// [A] and [a] are one section, so y becomes its second line. A section with no lines is still
// found and is empty, while an unknown one gives a null pointer.
TEST(InfFileTest, SectionsOfOneNameAreJoinedAndAnEmptyValueHasNoFields)
{
  const CInfFile inf = Parsed("[A]\nx = 1\n[B]\n[a]\ny =\n");
  const std::vector<INF_LINE>* lines = inf.Section("A");
  ASSERT_NE(lines, nullptr);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1].Key, "y");
  EXPECT_TRUE((*lines)[1].Fields.empty());
  ASSERT_NE(inf.Section("B"), nullptr);
  EXPECT_TRUE(inf.Section("B")->empty());
}

TEST(InfFileTest, TextsOutsideTheGrammarAreRefusedNamingTheirLine)
{
  const struct {
    const char* Name;
    std::string Text;
    DWORD Error;
    ULONG Line;
  } cases[] = {
      {"a line before any section", "; fine\nSignature=x\n[Version]\n", ERROR_EXPECTED_SECTION_NAME, 2},
      {"a section without its bracket", "[Version]\n[Strings\n", ERROR_BAD_SECTION_NAME_LINE, 2},
      {"text after the section name", "[Version] x\n", ERROR_BAD_SECTION_NAME_LINE, 1},
      {"an empty section name", "[]\n", ERROR_BAD_SECTION_NAME_LINE, 1},
      {"a section name too long", "[" + std::string(256, 's') + "]\n", ERROR_SECTION_NAME_TOO_LONG, 1},
      {"a quote left open", "[Version]\nClass=\"Kv\nx=1\n", ERROR_GENERAL_SYNTAX, 2},
      {"a field too long", "[A]\nx=" + std::string(4097, 'f') + "\n", ERROR_GENERAL_SYNTAX, 2},
      {"a string that makes a field too long", "[A]\nx=%s%%s%\n[Strings]\ns=\"" + std::string(2100, 'f') + "\"\n",
       ERROR_GENERAL_SYNTAX, 2},
      {"many string keys in one field",
       "[A]\nx=" +
           [] {
             std::string keys;
             for (int i = 0; i < 1000; i++) {
               keys += "%s%";
             }
             return keys;
           }() +
           "\n[Strings]\ns=\"" + std::string(4000, 'f') + "\"\n",
       ERROR_GENERAL_SYNTAX, 2},
      {"a NUL in the text", std::string("[A]\nx=1\0\n", 9), ERROR_GENERAL_SYNTAX, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CInfFile inf;
    EXPECT_EQ(inf.Parse(c.Text.data(), c.Text.size()), c.Error);
    EXPECT_EQ(inf.ErrorLine(), c.Line);
  }
}

// The mark before [Version] must not hide the section, \n and \r\n may be mixed, and a backslash
// on the last line simply ends the value, leaving "Net" without its space.
TEST(InfFileTest, AByteOrderMarkLineEndsOfEitherFormAndALastLineContinuedIntoNothingAreRead)
{
  const CInfFile inf = Parsed("\xEF\xBB\xBF[Version]\nSignature=\"$Windows NT$\"\r\nClass=Net \\\n");
  std::string value;
  ASSERT_TRUE(inf.Value("Version", "Signature", &value));
  EXPECT_EQ(value, "$Windows NT$");
  ASSERT_TRUE(inf.Value("Version", "Class", &value));
  EXPECT_EQ(value, "Net");
}

} // namespace
