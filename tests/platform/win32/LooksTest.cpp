// Looks that are recorded rather than drawn: fonts of dialog templates and of the system, the screen's context,
// the process's cursor, and icons and bitmaps by resource ID.
#include <string>

#include <gtest/gtest.h>
#include <windows.h>
#include <win/winuserlook.h>

namespace {

// Dialogs, fonts, cursors and images are created and then checked only by what the calls report
// about them, since nothing is drawn. The dialogs come from templates in the test program's own
// resources, so the numbers used here must match those resources. Much of the checking is about
// ownership: which handles the caller deletes and which go with their dialog.
constexpr INT kPageDialog = 101, kImageDialog = 102;

// TRUE for WM_INITDIALOG leaves the initial focus to the dialog manager, and FALSE for other
// messages leaves them to the default handling.
INT_PTR CALLBACK QuietProcedure(HWND, UINT message, WPARAM, LPARAM)
{
  return message == WM_INITDIALOG;
}

TEST(LooksTest, ATemplatesFontIsSetOnTheDialogAndItsControlsAndGoesWithTheDialog)
{
  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(kPageDialog), nullptr, QuietProcedure, 0);
  ASSERT_NE(dialog, nullptr);
  const auto font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  // The control holds the same handle as the dialog, not a font of its own.
  EXPECT_EQ(SendDlgItemMessageA(dialog, 1020, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(font));
  LOGFONTA description = {};
  ASSERT_EQ(GetObjectA(font, sizeof(description), &description), static_cast<INT>(sizeof(description)));
  // 10 points at 96 dots per inch.
  EXPECT_EQ(description.lfHeight, -13);
  EXPECT_EQ(description.lfWeight, FW_BOLD);
  EXPECT_STREQ(description.lfFaceName, "Verdana");
  DestroyWindow(dialog);
  // The dialog owned the font, so after DestroyWindow the handle no longer names an object and
  // deleting it fails.
  EXPECT_FALSE(DeleteObject(font));
}

TEST(LooksTest, TheTitleFontIsBuiltFromTheMessageFontAndTheScreensDotsPerInch)
{
  NONCLIENTMETRICSA metrics = {};
  metrics.cbSize = sizeof(metrics);
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
  EXPECT_STREQ(metrics.lfMessageFont.lfFaceName, "Segoe UI");
  // The structure's size is checked, and one that matches no known layout is refused.
  metrics.cbSize = 3;
  EXPECT_FALSE(SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, 3, &metrics, 0));

  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 96);
  EXPECT_EQ(GetDeviceCaps(screen, HORZRES), 1024);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);

  LOGFONTA title = metrics.lfMessageFont;
  title.lfWeight = FW_BOLD;
  // Integer division drops the fraction: 12 * 96 / 95 = 1152 / 95 gives 12, hence the height of
  // -12 read back below.
  title.lfHeight = -(12 * GetDeviceCaps(screen, LOGPIXELSY) / 95);
  strcpy(title.lfFaceName, "Verdana Bold");
  HFONT font = CreateFontIndirectA(&title);
  ASSERT_NE(font, nullptr);
  LOGFONTA back = {};
  GetObjectA(font, sizeof(back), &back);
  EXPECT_EQ(back.lfHeight, -12);
  EXPECT_STREQ(back.lfFaceName, "Verdana Bold");
  EXPECT_TRUE(DeleteObject(font));
  // The first deletion ended the handle, so the second has nothing to delete.
  EXPECT_FALSE(DeleteObject(font));
  // MulDiv rounds to the nearest whole number: 960 / 72 = 13.33 gives 13, and -3 / 2 = -1.5 goes
  // away from zero to -2. A divisor of 0 gives -1.
  EXPECT_EQ(MulDiv(10, 96, 72), 13);
  EXPECT_EQ(MulDiv(-3, 1, 2), -2);
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
}

TEST(LooksTest, TheProcessCursorIsWhatWasLastSet)
{
  HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW), wait = LoadCursorA(nullptr, IDC_WAIT);
  ASSERT_NE(arrow, nullptr);
  ASSERT_NE(wait, nullptr);
  EXPECT_NE(arrow, wait);
  // The result is ignored because the cursor set before this test is not known; from here on each
  // call must return the one before it.
  SetCursor(arrow);
  EXPECT_EQ(SetCursor(wait), arrow);
  EXPECT_EQ(GetCursor(), wait);
  EXPECT_EQ(SetCursor(arrow), wait);
  EXPECT_EQ(LoadCursorA(nullptr, MAKEINTRESOURCEA(1)), nullptr);
}

TEST(LooksTest, IconsAndBitmapsAreFoundByResourceIdAndAMissingOneIsNull)
{
  HINSTANCE self = GetModuleHandleA(nullptr);
  HICON icon = LoadIconA(self, MAKEINTRESOURCEA(310));
  ASSERT_NE(icon, nullptr);
  // Loading the same icon again gives the same handle, which the dialog check below relies on. The
  // bitmap, by contrast, is deleted by its caller.
  EXPECT_EQ(LoadIconA(self, MAKEINTRESOURCEA(310)), icon);
  EXPECT_EQ(LoadIconA(self, MAKEINTRESOURCEA(311)), nullptr);
  HBITMAP bitmap = LoadBitmapA(self, MAKEINTRESOURCEA(300));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_EQ(LoadBitmapA(self, MAKEINTRESOURCEA(301)), nullptr);

  HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(kImageDialog), nullptr, QuietProcedure, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(SendDlgItemMessageA(dialog, 1030, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
  // A control without an image answers 0 and not an error.
  EXPECT_EQ(SendDlgItemMessageA(dialog, 1031, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
  EXPECT_EQ(SendDlgItemMessageA(dialog, 1032, STM_GETIMAGE, IMAGE_ICON, 0), reinterpret_cast<LRESULT>(icon));
  DestroyWindow(dialog);
}

} // namespace
