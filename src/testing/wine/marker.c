/* A stand-in Windows program for the Wine test (scripts/windows-e2e): it
 * leaves an empty file named after itself with ".ran" appended, prints
 * nothing and ends with status 0. Planted as "arp.exe" it shows whether the
 * hub ran it; served as an update it shows that the written program runs.
 */
#include <windows.h>

int main(void) {
  wchar_t path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  lstrcatW(path, L".ran");
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(h);
  return 0;
}
