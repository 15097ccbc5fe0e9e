/* A stand-in for a Windows program in the installers' check: appends the
 * command line it was started with, as one UTF-8 line, to NAME.log in the
 * Windows folder (C:\windows\netsh.exe.log for a netsh.exe), and exits 0.
 * The check puts it in place of netsh.exe in its own Wine prefix (in both
 * system folders of a 64-bit one, each of its bitness, writing to the one
 * log), to see which firewall rules the installers add and delete without
 * a firewall to add them to. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

int main(void) {
  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  const wchar_t *name = wcsrchr(self, L'\\') ? wcsrchr(self, L'\\') + 1 : self;
  wchar_t path[2 * MAX_PATH + 8];
  UINT folder = GetWindowsDirectoryW(path, MAX_PATH);
  if (folder == 0 || folder >= MAX_PATH) return 1;
  swprintf(path + folder, MAX_PATH + 8, L"\\%ls.log", name);
  FILE *log = _wfopen(path, L"ab");
  if (!log) return 1;
  char line[8192];
  int size = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line, NULL, NULL);
  if (size > 0) fprintf(log, "%s\n", line);
  return fclose(log) == 0 && size > 0 ? 0 : 1;
}
