/* Reads the version resource of each FILE as Windows reads it
 * (GetFileVersionInfoW, VerQueryValueW) and checks it: the fixed part's
 * file and product versions are VERSION with a build number of 0, its type
 * is an application for a .exe and a DLL for a .dll, and the strings
 * FileVersion, ProductVersion, ProductName and OriginalFilename are
 * VERSION, VERSION, PRODUCT and the file's own name. Prints a line for
 * each file; exits 1 when any is wrong or missing.
 *   windows_version_info_probe VERSION PRODUCT FILE... */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/** The string NAME of the U.S. English, Unicode block, or NULL. */
static const wchar_t *version_string(void *info, const wchar_t *name) {
  wchar_t path[128];
  swprintf(path, sizeof path / sizeof path[0], L"\\StringFileInfo\\040904B0\\%ls", name);
  wchar_t *value = NULL;
  UINT length = 0;
  if (!VerQueryValueW(info, path, (void **)&value, &length) || length == 0) return NULL;
  return value;
}

/** 1 when the string NAME of INFO is EXPECTED, else 0 with a line saying so. */
static int string_is(void *info, const char *file, const wchar_t *name, const wchar_t *expected) {
  const wchar_t *value = version_string(info, name);
  if (value && wcscmp(value, expected) == 0) return 1;
  printf("%s: %ls is '%ls', not '%ls'\n", file, name, value ? value : L"(none)", expected);
  return 0;
}

/** 1 when FILE's resource is as the header says, else 0. */
static int check_file(const char *file, const wchar_t *version, const wchar_t *product,
                      unsigned major, unsigned minor, unsigned patch) {
  wchar_t wide[MAX_PATH];
  MultiByteToWideChar(CP_UTF8, 0, file, -1, wide, MAX_PATH);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(wide, &ignored);
  void *info = size ? malloc(size) : NULL;
  if (!info || !GetFileVersionInfoW(wide, 0, size, info)) {
    printf("%s: no version resource (error %lu)\n", file, (unsigned long)GetLastError());
    free(info);
    return 0;
  }
  VS_FIXEDFILEINFO *fixed = NULL;
  UINT length = 0;
  int ok = VerQueryValueW(info, L"\\", (void **)&fixed, &length) && length >= sizeof *fixed;
  DWORD ms = MAKELONG(minor, major), ls = MAKELONG(0, patch);
  const char *dot = strrchr(file, '.');
  DWORD type = dot && _stricmp(dot, ".dll") == 0 ? VFT_DLL : VFT_APP;
  if (!ok || fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls ||
      fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls || fixed->dwFileType != type) {
    printf("%s: the fixed version or type is not %u.%u.%u.0, type %lu\n", file, major, minor, patch,
           (unsigned long)type);
    ok = 0;
  }
  const char *base = strrchr(file, '\\') ? strrchr(file, '\\') + 1 : file;
  base = strrchr(base, '/') ? strrchr(base, '/') + 1 : base;
  wchar_t name[MAX_PATH];
  MultiByteToWideChar(CP_UTF8, 0, base, -1, name, MAX_PATH);
  ok &= string_is(info, file, L"FileVersion", version);
  ok &= string_is(info, file, L"ProductVersion", version);
  ok &= string_is(info, file, L"ProductName", product);
  ok &= string_is(info, file, L"OriginalFilename", name);
  if (ok) printf("%s: %ls %ls, %ls\n", file, product, version, version_string(info, L"FileDescription"));
  free(info);
  return ok;
}

int main(int argc, char **argv) {
  unsigned major = 0, minor = 0, patch = 0;
  if (argc < 4 || sscanf(argv[1], "%u.%u.%u", &major, &minor, &patch) != 3) {
    fprintf(stderr, "usage: windows_version_info_probe VERSION PRODUCT FILE...\n");
    return 2;
  }
  wchar_t version[64], product[128];
  MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, version, 64);
  MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, product, 128);
  int ok = 1;
  for (int i = 3; i < argc; ++i) ok &= check_file(argv[i], version, product, major, minor, patch);
  return ok ? 0 : 1;
}
