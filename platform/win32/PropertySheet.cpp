// comctl32's Wizard97 property sheets. The sheet is a dialog window holding the Back, Next, Finish and Cancel
// buttons as its children; each page is a child dialog made from its template when it is first shown. A button's
// click asks the active page by WM_NOTIFY, and the page's DWLP_MSGRESULT decides where the wizard goes.
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "Dialog.h"
#include "PropertySheet.h"
#include "win/commctrl.h"

// The page as CreatePropertySheetPageA copied it; the page's WM_INITDIALOG gets this copy.
struct _PSP {
  // The caller's structure with any data of its own behind it (dwSize bytes), at least a whole PROPSHEETPAGEA.
  std::vector<BYTE> Copy;
  const PROPSHEETPAGEA& Page() const { return *reinterpret_cast<const PROPSHEETPAGEA*>(Copy.data()); }
};

namespace {

// The first form of the structure ends before the header texts.
constexpr DWORD kFirstPageSize = offsetof(PROPSHEETPAGEA, pszHeaderTitle);
constexpr DWORD kFirstHeaderSize = offsetof(PROPSHEETHEADERA, pfnCallback);
constexpr LONG kButtonRowHeight = 40;
constexpr LONG kButtonWidth = 75, kButtonHeight = 23, kButtonGap = 8;

struct SHEET {
  HWND Window = nullptr;
  HINSTANCE Instance = nullptr;
  std::string Caption;
  std::vector<HPROPSHEETPAGE> Pages;
  std::vector<HWND> PageWindows;
  size_t Current = SIZE_MAX;
  bool Ended = false;
  INT_PTR Result = 0;
};

constexpr struct {
  INT Id;
  LPCSTR Text;
  DWORD Style;
} kButtons[] = {
    {ID_WIZBACK, "< &Back", WS_VISIBLE},
    {ID_WIZNEXT, "&Next >", WS_VISIBLE | BS_DEFPUSHBUTTON},
    {ID_WIZFINISH, "Finish", 0},
    {IDCANCEL, "Cancel", WS_VISIBLE},
};

SHEET* SheetOf(HWND window)
{
  return reinterpret_cast<SHEET*>(GetWindowLongPtrA(window, DWLP_USER));
}

LRESULT Notify(const SHEET& sheet, HWND page, UINT code)
{
  PSHNOTIFY notify = {};
  notify.hdr.hwndFrom = sheet.Window;
  notify.hdr.code = code;
  return SendMessageA(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

HWND CreatePage(SHEET* sheet, size_t index)
{
  if (sheet->PageWindows[index] != nullptr) {
    return sheet->PageWindows[index];
  }
  HPROPSHEETPAGE page = sheet->Pages[index];
  const PROPSHEETPAGEA& form = page->Page();
  const HWND window = CreateDialogParamA(form.hInstance, form.pszTemplate, sheet->Window, form.pfnDlgProc,
                                         reinterpret_cast<LPARAM>(page->Copy.data()));
  if (window != nullptr) {
    ShowWindow(window, SW_HIDE);
    SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  sheet->PageWindows[index] = window;
  return window;
}

// The page made from the dialog template with that ID, or SIZE_MAX.
size_t PageById(const SHEET& sheet, LRESULT id)
{
  for (size_t index = 0; index < sheet.Pages.size(); index++) {
    LPCSTR name = sheet.Pages[index]->Page().pszTemplate;
    if (IS_INTRESOURCE(name) && static_cast<LRESULT>(reinterpret_cast<ULONG_PTR>(name)) == id) {
      return index;
    }
  }
  return SIZE_MAX;
}

// Offers the page PSN_SETACTIVE: 0 takes it, -1 passes on to its neighbour in the direction of travel, a dialog
// ID to that page. False when no page took it; the active page then stays.
bool Activate(SHEET* sheet, size_t index, int direction)
{
  // Each page may pass on once per way through the sheet; pages sending each other around end the search.
  for (size_t tries = 0; tries <= 2 * sheet->Pages.size() && index < sheet->Pages.size(); tries++) {
    const HWND window = CreatePage(sheet, index);
    if (window == nullptr) {
      return false;
    }
    const LRESULT answer = Notify(*sheet, window, PSN_SETACTIVE);
    if (answer == 0) {
      if (sheet->Current < sheet->Pages.size() && sheet->Current != index) {
        ShowWindow(sheet->PageWindows[sheet->Current], SW_HIDE);
      }
      sheet->Current = index;
      ShowWindow(window, SW_SHOW);
      const PROPSHEETPAGEA& form = sheet->Pages[index]->Page();
      const bool ownTitle =
          (form.dwFlags & PSP_USETITLE) != 0 && form.pszTitle != nullptr && !IS_INTRESOURCE(form.pszTitle);
      SetWindowTextA(sheet->Window, ownTitle ? form.pszTitle : sheet->Caption.c_str());
      return true;
    }
    if (answer == -1) {
      if (direction == 0) {
        return false;
      }
      index = direction > 0 ? index + 1 : index - 1;
    } else {
      index = PageById(*sheet, answer);
    }
  }
  return false;
}

// Back and Next: the page's answer to PSN_WIZBACK / PSN_WIZNEXT picks the page (0 its neighbour, -1 none, an ID
// that page); the active page may still refuse to be left by answering PSN_KILLACTIVE with TRUE.
void Move(SHEET* sheet, int direction)
{
  if (sheet->Current >= sheet->Pages.size()) {
    return;
  }
  const HWND page = sheet->PageWindows[sheet->Current];
  const LRESULT answer = Notify(*sheet, page, direction > 0 ? PSN_WIZNEXT : PSN_WIZBACK);
  if (answer == -1) {
    return;
  }
  const size_t target = answer != 0           ? PageById(*sheet, answer)
                        : direction > 0       ? sheet->Current + 1
                        : sheet->Current == 0 ? SIZE_MAX
                                              : sheet->Current - 1;
  if (target >= sheet->Pages.size() || Notify(*sheet, page, PSN_KILLACTIVE) != FALSE) {
    return;
  }
  Activate(sheet, target, direction);
}

void Finish(SHEET* sheet)
{
  if (sheet->Current < sheet->Pages.size() &&
      Notify(*sheet, sheet->PageWindows[sheet->Current], PSN_WIZFINISH) != FALSE) {
    return;
  }
  sheet->Ended = true;
  sheet->Result = 1;
}

// PSN_QUERYCANCEL answered TRUE keeps the sheet; otherwise every page made so far hears PSN_RESET.
void Cancel(SHEET* sheet)
{
  if (sheet->Current < sheet->Pages.size() &&
      Notify(*sheet, sheet->PageWindows[sheet->Current], PSN_QUERYCANCEL) != FALSE) {
    return;
  }
  for (HWND page : sheet->PageWindows) {
    if (page != nullptr) {
      Notify(*sheet, page, PSN_RESET);
    }
  }
  sheet->Ended = true;
  sheet->Result = 0;
}

void SetWizardButtons(HWND window, DWORD flags)
{
  const bool finish = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
  EnableWindow(GetDlgItem(window, ID_WIZBACK), (flags & PSWIZB_BACK) != 0);
  EnableWindow(GetDlgItem(window, ID_WIZNEXT), (flags & PSWIZB_NEXT) != 0);
  EnableWindow(GetDlgItem(window, ID_WIZFINISH), (flags & PSWIZB_FINISH) != 0);
  // Finish takes Next's place.
  ShowWindow(GetDlgItem(window, ID_WIZNEXT), finish ? SW_HIDE : SW_SHOW);
  ShowWindow(GetDlgItem(window, ID_WIZFINISH), finish ? SW_SHOW : SW_HIDE);
}

INT ButtonOfIndex(WPARAM index)
{
  switch (index) {
  case PSBTN_BACK:
    return ID_WIZBACK;
  case PSBTN_NEXT:
    return ID_WIZNEXT;
  case PSBTN_FINISH:
    return ID_WIZFINISH;
  case PSBTN_CANCEL:
    return IDCANCEL;
  default:
    return 0;
  }
}

INT_PTR CALLBACK SheetProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  SHEET* sheet = SheetOf(window);
  if (sheet == nullptr) {
    return FALSE;
  }
  switch (message) {
  case WM_COMMAND:
    if (HIWORD(wParam) != BN_CLICKED) {
      return FALSE;
    }
    switch (LOWORD(wParam)) {
    case ID_WIZBACK:
      Move(sheet, -1);
      return TRUE;
    case ID_WIZNEXT:
      Move(sheet, 1);
      return TRUE;
    case ID_WIZFINISH:
      Finish(sheet);
      return TRUE;
    case IDCANCEL:
      Cancel(sheet);
      return TRUE;
    default:
      return FALSE;
    }
  case PSM_SETWIZBUTTONS:
    SetWizardButtons(window, static_cast<DWORD>(lParam));
    return TRUE;
  case PSM_PRESSBUTTON: {
    // Posted to the button as a click, so that it takes the road a user's click takes, later in the loop.
    const INT id = ButtonOfIndex(wParam);
    if (id != 0) {
      PostMessageA(GetDlgItem(window, id), BM_CLICK, 0, 0);
    }
    return TRUE;
  }
  case PSM_SETCURSEL: {
    size_t index = static_cast<size_t>(wParam);
    for (size_t i = 0; lParam != 0 && i < sheet->Pages.size(); i++) {
      if (sheet->Pages[i] == reinterpret_cast<HPROPSHEETPAGE>(lParam)) {
        index = i;
      }
    }
    SetWindowLongPtrA(window, DWLP_MSGRESULT, Activate(sheet, index, 0) ? TRUE : FALSE);
    return TRUE;
  }
  case PSM_GETCURRENTPAGEHWND:
    SetWindowLongPtrA(
        window, DWLP_MSGRESULT,
        sheet->Current < sheet->Pages.size() ? reinterpret_cast<LONG_PTR>(sheet->PageWindows[sheet->Current]) : 0);
    return TRUE;
  default:
    return FALSE;
  }
}

// A header text of the page copy: its own text, or "#ID" for a string resource ID.
std::string HeaderText(LPCSTR text)
{
  if (text == nullptr) {
    return "";
  }
  return IS_INTRESOURCE(text) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(text)) : std::string(text);
}

// The sheet's window: as large as its largest page with the button row below, centred on the screen.
bool CreateSheetWindow(SHEET* sheet, HWND owner)
{
  LONG width = 0, height = 0;
  for (HPROPSHEETPAGE page : sheet->Pages) {
    LONG pageWidth, pageHeight;
    if (!DialogTemplateSize(page->Page().hInstance, page->Page().pszTemplate, &pageWidth, &pageHeight)) {
      return false;
    }
    width = pageWidth > width ? pageWidth : width;
    height = pageHeight > height ? pageHeight : height;
  }
  height += kButtonRowHeight;
  sheet->Window = CreateWindowExA(
      WS_EX_CONTROLPARENT, "#32770", sheet->Caption.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
      (GetSystemMetrics(SM_CXSCREEN) - width) / 2, (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, owner,
      nullptr, sheet->Instance, nullptr);
  if (sheet->Window == nullptr) {
    return false;
  }
  SetWindowLongPtrA(sheet->Window, DWLP_USER, reinterpret_cast<LONG_PTR>(sheet));
  SetWindowLongPtrA(sheet->Window, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(SheetProcedure));
  // Back and Next side by side, Finish in Next's place, Cancel at the right.
  const LONG top = height - kButtonRowHeight + (kButtonRowHeight - kButtonHeight) / 2;
  const LONG lefts[] = {width - 4 * (kButtonWidth + kButtonGap), width - 3 * (kButtonWidth + kButtonGap) - kButtonGap,
                        width - 3 * (kButtonWidth + kButtonGap) - kButtonGap, width - (kButtonWidth + kButtonGap)};
  for (size_t i = 0; i < sizeof(kButtons) / sizeof(kButtons[0]); i++) {
    if (CreateWindowExA(0, "Button", kButtons[i].Text, WS_CHILD | WS_TABSTOP | kButtons[i].Style, lefts[i], top,
                        kButtonWidth, kButtonHeight, sheet->Window,
                        reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(kButtons[i].Id)), sheet->Instance,
                        nullptr) == nullptr) {
      return false;
    }
  }
  return true;
}

// The pages of the header, each made into a page of its own unless the header already holds page handles.
bool CollectPages(LPCPROPSHEETHEADERA header, std::vector<HPROPSHEETPAGE>* pages)
{
  const bool fromForms = (header->dwFlags & PSH_PROPSHEETPAGE) != 0;
  const BYTE* form = reinterpret_cast<const BYTE*>(header->ppsp);
  for (UINT i = 0; i < header->nPages; i++) {
    HPROPSHEETPAGE page = nullptr;
    if (fromForms) {
      const auto* pageForm = reinterpret_cast<LPCPROPSHEETPAGEA>(form);
      page = CreatePropertySheetPageA(pageForm);
      form += pageForm->dwSize;
    } else {
      page = header->phpage[i];
    }
    if (page == nullptr) {
      return false;
    }
    pages->push_back(page);
  }
  return true;
}

} // namespace

bool DescribeSheet(HWND window, std::string* description, HWND* page)
{
  UINT_PTR procedure = static_cast<UINT_PTR>(GetWindowLongPtrA(window, DWLP_DLGPROC));
  const SHEET* sheet = SheetOf(window);
  if (procedure != reinterpret_cast<UINT_PTR>(SheetProcedure) || sheet == nullptr ||
      sheet->Current >= sheet->Pages.size()) {
    return false;
  }
  const PROPSHEETPAGEA& form = sheet->Pages[sheet->Current]->Page();
  *description = " page " + HeaderText(form.pszTemplate).substr(IS_INTRESOURCE(form.pszTemplate) ? 1 : 0) + " (" +
                 std::to_string(sheet->Current + 1) + " of " + std::to_string(sheet->Pages.size()) + ")";
  if ((form.dwFlags & PSP_HIDEHEADER) == 0 && (form.dwFlags & (PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE)) != 0) {
    *description += " header \"" +
                    HeaderText((form.dwFlags & PSP_USEHEADERTITLE) != 0 ? form.pszHeaderTitle : nullptr) + "\" / \"" +
                    HeaderText((form.dwFlags & PSP_USEHEADERSUBTITLE) != 0 ? form.pszHeaderSubTitle : nullptr) + "\"";
  }
  *page = sheet->PageWindows[sheet->Current];
  return true;
}

extern "C" {

HPROPSHEETPAGE WINAPI CreatePropertySheetPageA(LPCPROPSHEETPAGEA constPropSheetPagePointer)
{
  if (constPropSheetPagePointer == nullptr || constPropSheetPagePointer->dwSize < kFirstPageSize ||
      (constPropSheetPagePointer->dwFlags & PSP_DLGINDIRECT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* page = new _PSP();
  const DWORD size = constPropSheetPagePointer->dwSize;
  page->Copy.assign(size > sizeof(PROPSHEETPAGEA) ? size : sizeof(PROPSHEETPAGEA), 0);
  memcpy(page->Copy.data(), constPropSheetPagePointer, size);
  return page;
}

BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPSPage)
{
  delete hPSPage;
  return hPSPage != nullptr ? TRUE : FALSE;
}

INT_PTR WINAPI PropertySheetA(LPCPROPSHEETHEADERA lppsph)
{
  // Modal wizards only: the substitute has no tabbed sheets.
  if (lppsph == nullptr || lppsph->dwSize < kFirstHeaderSize || lppsph->nPages == 0 ||
      (lppsph->dwFlags & (PSH_WIZARD | PSH_WIZARD97)) == 0 || (lppsph->dwFlags & PSH_MODELESS) != 0 ||
      lppsph->nStartPage >= lppsph->nPages) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  SHEET sheet;
  sheet.Instance = lppsph->hInstance;
  sheet.Caption = lppsph->pszCaption != nullptr && !IS_INTRESOURCE(lppsph->pszCaption) ? lppsph->pszCaption : "";
  INT_PTR result = -1;
  if (CollectPages(lppsph, &sheet.Pages) && CreateSheetWindow(&sheet, lppsph->hwndParent)) {
    sheet.PageWindows.assign(sheet.Pages.size(), nullptr);
    if ((lppsph->dwFlags & PSH_USECALLBACK) != 0 && lppsph->pfnCallback != nullptr) {
      lppsph->pfnCallback(sheet.Window, PSCB_INITIALIZED, 0);
    }
    if (Activate(&sheet, lppsph->nStartPage, 1)) {
      ShowWindow(sheet.Window, SW_SHOW);
      const bool ended = RunModalLoop(lppsph->hwndParent, [&sheet] { return sheet.Ended; });
      result = ended ? sheet.Result : 0;
    }
  }
  if (sheet.Window != nullptr) {
    DestroyWindow(sheet.Window);
  }
  // Also the page handles the caller made go with the sheet, as on Windows.
  for (HPROPSHEETPAGE page : sheet.Pages) {
    DestroyPropertySheetPage(page);
  }
  return result;
}

} // extern "C"
