// Stand-in for the updater program that the client starts at exit (the real one is not part
// of this system). It writes its arguments, one per line, to $PLV_STANDIN_RECORD (default:
// its own path + ".args"), then exits with $PLV_STANDIN_STATUS (default 0), or raises signal
// $PLV_STANDIN_SIGNAL when that is set.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  const char *record = getenv("PLV_STANDIN_RECORD");
  std::string path = record ? record : std::string(argv[0]) + ".args";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return 120;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  fclose(f);
  if (const char *sig = getenv("PLV_STANDIN_SIGNAL")) {
    signal(atoi(sig), SIG_DFL);
    raise(atoi(sig));
  }
  const char *status = getenv("PLV_STANDIN_STATUS");
  return status ? atoi(status) : 0;
}
