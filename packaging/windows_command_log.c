/* A stand-in for a Windows program in the installers' check: appends the
 * command line it was started with, as one UTF-8 line, to the file of its
 * own path with ".log" added (C:\windows\system32\netsh.exe.log for a
 * netsh.exe), and exits 0. The check puts it in place of netsh.exe in its
 * own Wine prefix, to see which firewall rules the installers add and
 * delete without a firewall to add them to. */
#include <windows.h>

#include <stdio.h>

int main(void) {
  wchar_t path[MAX_PATH + 8];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  wcscpy(path + length, L".log");
  FILE *log = _wfopen(path, L"ab");
  if (!log) return 1;
  char line[8192];
  int size = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line, NULL, NULL);
  if (size > 0) fprintf(log, "%s\n", line);
  return fclose(log) == 0 && size > 0 ? 0 : 1;
}
