// gdi32's fonts and screen, and user32's system parameters, cursors, icons and bitmaps. Nothing is drawn: a font
// is its description, an image the resource it was loaded from, the screen 1024 x 768 pixels at 96 dots per inch.
#include "Looks.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

// Answers questions about fonts, cursors, icons, bitmaps and the screen from descriptions held in
// memory. A font or module image handle is the address of its description, which LOOKS_STATE owns
// in a map keyed by that handle and guarded by one lock. Looks::FontOf and Looks::CursorName lead
// from a handle back to its description. Cursors sit in a constant table, icons stay shared, and
// DeleteObject frees only fonts and bitmaps.
constexpr INT kDotsPerInch = 96;

// An icon or bitmap: which resource it was loaded from ("#138").
struct IMAGE {
  UINT Type;
  std::string Name;
};

struct SYSTEM_CURSOR {
  LPCSTR Id;
  LPCSTR Name;
};
// The address of an element is the cursor's handle, so LoadCursorA, CursorName and the initial
// Cursor must all use this one table.
const SYSTEM_CURSOR kCursors[] = {{IDC_ARROW, "arrow"}, {IDC_WAIT, "wait"}};

struct LOOKS_STATE {
  std::mutex Lock;
  std::map<HGDIOBJ, std::unique_ptr<LOGFONTA>> Fonts;
  std::map<HANDLE, std::unique_ptr<IMAGE>> Images;
  // Icons are shared: one handle for each module and name.
  std::map<std::pair<HMODULE, std::string>, HANDLE> SharedIcons;
  HCURSOR Cursor = reinterpret_cast<HCURSOR>(const_cast<SYSTEM_CURSOR*>(&kCursors[0]));
};

// Leaked on purpose: windows may still be described while the process's destructors run.
LOOKS_STATE& State()
{
  static LOOKS_STATE* state = new LOOKS_STATE();
  return *state;
}

// The id 138 gives "#138", the same key as the string "#138", so ids and names fit one map.
std::string NameOf(LPCSTR name)
{
  return IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name)) : std::string(name);
}

LOGFONTA SystemFont(LONG weight)
{
  LOGFONTA font = {};
  // 9 points at 96 dots per inch are 9 * 96 / 72 = 12 pixels; a negative lfHeight means the height
  // of the characters, not of the cell.
  font.lfHeight = -MulDiv(9, kDotsPerInch, 72);
  font.lfWeight = weight;
  font.lfCharSet = DEFAULT_CHARSET;
  strcpy(font.lfFaceName, "Segoe UI");
  return font;
}

// A module's icon or bitmap, or NULL with the resource error set when the module has none by that name.
HANDLE LoadModuleImage(HINSTANCE module, LPCSTR name, UINT type)
{
  if (name == nullptr || FindResourceA(module, name, type == IMAGE_ICON ? RT_GROUP_ICON : RT_BITMAP) == nullptr) {
    return nullptr;
  }
  // NULL names the program's own module, as its handle does.
  const HMODULE owner = module != nullptr ? module : GetModuleHandleA(nullptr);
  LOOKS_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  const auto key = std::make_pair(owner, NameOf(name));
  // Loading an icon again returns the handle it already has. A bitmap gets a new one each time, as
  // each is deleted on its own.
  if (type == IMAGE_ICON) {
    auto shared = state.SharedIcons.find(key);
    if (shared != state.SharedIcons.end()) {
      return shared->second;
    }
  }
  auto image = std::make_unique<IMAGE>(IMAGE{type, key.second});
  // Taken before the move; the description keeps its address when the map becomes its owner.
  HANDLE handle = image.get();
  state.Images[handle] = std::move(image);
  if (type == IMAGE_ICON) {
    state.SharedIcons[key] = handle;
  }
  return handle;
}

} // namespace

namespace Looks {

// Copies the description under the lock, so the caller keeps no pointer that DeleteObject could
// free. An unknown handle leaves *description untouched.
bool FontOf(HFONT font, LOGFONTA* description)
{
  LOOKS_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  auto it = state.Fonts.find(font);
  if (it == state.Fonts.end()) {
    return false;
  }
  *description = *it->second;
  return true;
}

// Compares addresses and never reads through the handle, so a null or unknown cursor simply gives
// an empty string.
std::string CursorName(HCURSOR cursor)
{
  for (const SYSTEM_CURSOR& known : kCursors) {
    if (cursor == reinterpret_cast<HCURSOR>(const_cast<SYSTEM_CURSOR*>(&known))) {
      return known.Name;
    }
  }
  return "";
}

} // namespace Looks

extern "C" {

INT WINAPI MulDiv(INT nNumber, INT nNumerator, INT nDenominator)
{
  if (nDenominator == 0) {
    return -1;
  }
  // Rounded half away from zero.
  const LONGLONG product = static_cast<LONGLONG>(nNumber) * nNumerator;
  const bool negative = (product < 0) != (nDenominator < 0);
  const LONGLONG magnitude = product < 0 ? -product : product;
  // Widened before it is negated, as the negative of the lowest INT does not fit an INT.
  const LONGLONG divisor = nDenominator < 0 ? -static_cast<LONGLONG>(nDenominator) : nDenominator;
  // Adding half the divisor to the magnitude rounds, and the sign is put back afterwards: -5 * 1 /
  // 2 gives (5 + 1) / 2 = 3, so -3. A magnitude above 0x7FFFFFFF returns -1, whatever its sign.
  const LONGLONG quotient = (magnitude + divisor / 2) / divisor;
  return quotient > 0x7FFFFFFF ? -1 : static_cast<INT>(negative ? -quotient : quotient);
}

HFONT WINAPI CreateFontIndirectA(CONST LOGFONTA* lplf)
{
  if (lplf == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto font = std::make_unique<LOGFONTA>(*lplf);
  // The caller's name may fill the whole array; this ensures that it ends.
  font->lfFaceName[LF_FACESIZE - 1] = 0;
  LOOKS_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  HGDIOBJ handle = font.get();
  state.Fonts[handle] = std::move(font);
  return static_cast<HFONT>(handle);
}

BOOL WINAPI DeleteObject(HGDIOBJ ho)
{
  LOOKS_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  if (state.Fonts.erase(ho) != 0) {
    return TRUE;
  }
  auto image = state.Images.find(ho);
  // Icons are refused, because SharedIcons would go on handing out the freed handle.
  if (image == state.Images.end() || image->second->Type != IMAGE_BITMAP) {
    return FALSE;
  }
  state.Images.erase(image);
  return TRUE;
}

// Answers fonts only; other handles give 0. A null pv asks for the size, and a buffer too small
// for a LOGFONTA is left unwritten.
INT WINAPI GetObjectA(HGDIOBJ h, INT c, LPVOID pv)
{
  LOGFONTA font;
  if (!Looks::FontOf(static_cast<HFONT>(h), &font)) {
    return 0;
  }
  if (pv == nullptr) {
    return sizeof(font);
  }
  if (c < static_cast<INT>(sizeof(font))) {
    return 0;
  }
  memcpy(pv, &font, sizeof(font));
  return sizeof(font);
}

HDC WINAPI GetDC(HWND hWnd)
{
  if (hWnd != nullptr && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Every window shares the screen's properties, so one context serves them all.
  static char screen;
  // The address serves only as an identity that ReleaseDC and GetDeviceCaps compare.
  return reinterpret_cast<HDC>(&screen);
}

INT WINAPI ReleaseDC(HWND, HDC hDC)
{
  return hDC == GetDC(nullptr) ? 1 : 0;
}

INT WINAPI GetDeviceCaps(HDC hdc, INT index)
{
  if (hdc != GetDC(nullptr)) {
    return 0;
  }
  switch (index) {
  case LOGPIXELSX:
  case LOGPIXELSY:
    return kDotsPerInch;
  case HORZRES:
    return GetSystemMetrics(SM_CXSCREEN);
  case VERTRES:
    return GetSystemMetrics(SM_CYSCREEN);
  default:
    return 0;
  }
}

// The metrics of Windows 7 at 96 dots per inch; a structure without the padded border (the older form) is filled
// up to where it ends.
BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam, UINT)
{
  if (uiAction != SPI_GETNONCLIENTMETRICS || pvParam == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller's cbSize tells which form of the structure it passes; uiParam must be 0 or repeat
  // that size.
  const UINT size = static_cast<NONCLIENTMETRICSA*>(pvParam)->cbSize;
  constexpr UINT kOlderSize = offsetof(NONCLIENTMETRICSA, iPaddedBorderWidth);
  if ((size != sizeof(NONCLIENTMETRICSA) && size != kOlderSize) || (uiParam != 0 && uiParam != size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  NONCLIENTMETRICSA metrics = {};
  metrics.cbSize = size;
  metrics.iBorderWidth = 1;
  metrics.iScrollWidth = metrics.iScrollHeight = 17;
  metrics.iCaptionWidth = metrics.iCaptionHeight = 22;
  metrics.lfCaptionFont = SystemFont(FW_NORMAL);
  metrics.iSmCaptionWidth = metrics.iSmCaptionHeight = 22;
  metrics.lfSmCaptionFont = SystemFont(FW_NORMAL);
  metrics.iMenuWidth = metrics.iMenuHeight = 19;
  metrics.lfMenuFont = SystemFont(FW_NORMAL);
  metrics.lfStatusFont = SystemFont(FW_NORMAL);
  metrics.lfMessageFont = SystemFont(FW_NORMAL);
  metrics.iPaddedBorderWidth = 4;
  // Copies only the size the caller declared, so the older form is not written past its end.
  memcpy(pvParam, &metrics, size);
  return TRUE;
}

HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName)
{
  if (hInstance == nullptr) {
    for (const SYSTEM_CURSOR& known : kCursors) {
      // The ids are compared as pointer values and not read as strings.
      if (lpCursorName == known.Id) {
        return reinterpret_cast<HCURSOR>(const_cast<SYSTEM_CURSOR*>(&known));
      }
    }
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HCURSOR WINAPI SetCursor(HCURSOR hCursor)
{
  LOOKS_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  HCURSOR previous = state.Cursor;
  state.Cursor = hCursor;
  return previous;
}

HCURSOR WINAPI GetCursor(VOID)
{
  LOOKS_STATE& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  return state.Cursor;
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName)
{
  if (hInstance == nullptr && lpIconName == IDI_APPLICATION) {
    // Its address is the handle. It is not in Images, so DeleteObject refuses it.
    static char application;
    return reinterpret_cast<HICON>(&application);
  }
  return static_cast<HICON>(LoadModuleImage(hInstance, lpIconName, IMAGE_ICON));
}

HBITMAP WINAPI LoadBitmapA(HINSTANCE hInstance, LPCSTR lpBitmapName)
{
  return static_cast<HBITMAP>(LoadModuleImage(hInstance, lpBitmapName, IMAGE_BITMAP));
}

HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, INT, INT, UINT)
{
  if (type != IMAGE_BITMAP && type != IMAGE_ICON) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Icons go through LoadIconA so that IDI_APPLICATION with a null module works here too. The
  // requested width, height and load flags have no effect.
  return type == IMAGE_ICON ? static_cast<HANDLE>(LoadIconA(hInst, name)) : LoadModuleImage(hInst, name, type);
}

} // extern "C"
