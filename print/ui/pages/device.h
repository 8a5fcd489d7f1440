// The device page: the driver's name and version, and the maker's web site.
#pragma once

#include <win/types.h>
#include <win/user.h>

// The library's own string holding the maker's web-site address.
#define WEB_SITE_STRING 4090
#define DRIVER_VERSION_CHARS 128

INT_PTR CALLBACK DevicePageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
void InitDevicePage(HWND page);
// The version the installed INF file of `driver_name` declares (after the comma of DriverVer),
// at most 127 characters; empty when no oem*.inf of the Windows folder names the driver.
void GetDriverVersionFromInf(WCHAR out[DRIVER_VERSION_CHARS], const WCHAR* driver_name);
// Opens an http or https address through the shell; anything else is refused. True when opened.
bool OpenWebSite(HWND owner, const WCHAR* address);
