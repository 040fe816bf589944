// Unattended message boxes: written to the debug output, answered with their default button.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// Each box type is shown with nobody to answer it, and must return its default button and write
// one line to standard error. Capturing starts just before the call and ends just after it, so
// each line is compared with its own box.
struct BOX_CASE {
  UINT Type;
  int Answer;
};

TEST(MessageBoxTest, UnattendedBoxIsLoggedAndAnsweredWithItsDefaultButton)
{
  unsetenv("KV_MACHINE");
  const BOX_CASE cases[] = {
      {MB_OK | MB_ICONINFORMATION, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2 | MB_TOPMOST, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
      // A default past the last button is the first.
      {MB_OK | MB_DEFBUTTON3, IDOK},
  };
  for (const BOX_CASE& box : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", box.Type), box.Answer) << std::hex << box.Type;
    // The line has the same form for each type; buttons and icon are not part of it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MessageBox: caption | text\n");
  }
  testing::internal::CaptureStderr();
  // A null caption is replaced by "Error", as Windows does.
  EXPECT_EQ(MessageBoxA(nullptr, "no caption", nullptr, MB_OK), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "MessageBox: Error | no caption\n");
  // The low four bits choose the set of buttons, and 0xF is none of them, so the call fails with 0
  // instead of choosing a button.
  EXPECT_EQ(MessageBoxA(nullptr, "x", "y", 0x0000000FU), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
