/* A stand-in for the NVIDIA driver library, built by the tests. What it
   reports comes from FAKE_CUDA_* environment variables read at each call. */
#include <stdlib.h>
#include <string.h>

static int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

int cuInit(unsigned flags) { return flags == 0 ? env_int("FAKE_CUDA_INIT", 0) : 1; }
int cuDeviceGetCount(int* n) {
  *n = env_int("FAKE_CUDA_COUNT", 1);
  return 0;
}
int cuDeviceGet(int* dev, int ordinal) {
  *dev = ordinal;
  return 0;
}
int cuDeviceGetName(char* buf, int len, int dev) {
  (void)dev;
  if (env_int("FAKE_CUDA_NAME_FAILS", 0)) return 1;
  const char* name = getenv("FAKE_CUDA_NAME");
  if (!name) name = "NVIDIA GeForce RTX 3060";
  strncpy(buf, name, (size_t)len - 1);
  return 0;
}
int cuDeviceTotalMem_v2(size_t* bytes, int dev) {
  (void)dev;
  *bytes = (size_t)12 << 30;
  return 0;
}
int cuDeviceGetAttribute(int* v, int attr, int dev) {
  (void)dev;
  if (attr == 75) *v = env_int("FAKE_CUDA_MAJOR", 8);
  if (attr == 76) *v = env_int("FAKE_CUDA_MINOR", 6);
  return 0;
}
#ifndef FAKE_CUDA_WITHOUT_VERSION
int cuDriverGetVersion(int* v) {
  *v = env_int("FAKE_CUDA_DRIVER", 13000);
  return 0;
}
#endif
