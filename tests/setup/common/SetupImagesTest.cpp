// The setup tools never load faultWatch: no image of them names it, neither as a library it imports nor as a name it
// could load at run time. The CAPI library, which loads it, shows that the search finds such a name.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

// Whether the file holds the name in 8-bit or UTF-16 text, in any case.
bool NamesInAnyCase(const std::string& path, const std::string& name)
{
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << path;
  std::transform(bytes.begin(), bytes.end(), bytes.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string wide;
  for (char c : name) {
    wide += c;
    wide += '\0';
  }
  return bytes.find(name) != std::string::npos || bytes.find(wide) != std::string::npos;
}

TEST(SetupImagesTest, NoSetupProgramOrLibraryNamesFaultWatchWhileTheCapiLibraryDoes)
{
  const struct {
    const char* Path;
    bool Names;
  } images[] = {
      {KV_INSTALL_PATH, false}, {KV_CLEANER_PATH, false}, {KV_STARTUP_PATH, false},
      {KVCPINST_PATH, false},   {KV_CAPI20_PATH, true},
  };
  for (const auto& image : images) {
    EXPECT_EQ(NamesInAnyCase(image.Path, "faultwatch"), image.Names) << image.Path;
  }
}

} // namespace
