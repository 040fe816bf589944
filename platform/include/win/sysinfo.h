// The PC's Windows profile beyond GetVersionEx: the product type of 6.x systems (kernel32) and the system metrics
// the setup tools read (user32).
#pragma once

#include "winbase.h"

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_SERVERR2 89

#define PRODUCT_PROFESSIONAL 0x00000030
#define PRODUCT_ULTIMATE 0x00000001
#define PRODUCT_ENTERPRISE 0x00000004
#define PRODUCT_STANDARD_SERVER 0x00000007

WINBASEAPI BOOL WINAPI GetProductInfo(DWORD dwOSMajorVersion, DWORD dwOSMinorVersion, DWORD dwSpMajorVersion,
                                      DWORD dwSpMinorVersion, PDWORD pdwReturnedProductType);
WINBASEAPI int WINAPI GetSystemMetrics(int nIndex);
