// The page's stored annotation scene is read by the call window's scene: Load must take any
// bytes, never read past the count it is given, and leave a scene that clears cleanly.
#include <QApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gui/AnnotationLayer.h"
#include "gui/AnnotationStamps.h"

namespace {
QApplication *g_app = nullptr;
}

// Fontconfig keeps its caches for the life of the process (the first text item loads them).
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  g_app = new QApplication(*argc, *argv);
  Annotation_InitSrc();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the given bytes, so a read past them is seen.
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  AnnotationScene scene(nullptr, 1);
  scene.Load(size == 0 ? nullptr : bytes.get(), static_cast<int>(size));
  for (int id = 1; id < kAnnotationSlots; ++id)
    if (scene.ownSlots[static_cast<size_t>(id)].item != nullptr && scene.nextOwnId <= id && id < kAnnotationSlots - 1)
      std::abort();  // an own item whose id a later drawing could take
  scene.ClearAll();
  if (!scene.items().isEmpty()) std::abort();
  return 0;
}
