// The video-effects kit: a shared library of another firm, loaded at run time and entered
// through its exported C function "createSDKFactory". Its objects are C++ interfaces whose
// operations sit at fixed virtual slots; the declarations below keep those slots (the
// unnamed ones are operations this client never calls). Every object a kit call returns
// belongs to the caller, who hands it back with `release` (slot 0) exactly once.
#pragma once

#include <string>

namespace tsvb {

class ILockedFrameData {
 public:
  virtual void release() = 0;                 // 0
  virtual int unused1() = 0;                  // 1
  virtual void *dataPointer(int plane) = 0;   // 2: 0 = Y, 1 = interleaved UV
};

class IFrame {
 public:
  virtual void release() = 0;                          // 0
  virtual unsigned width() = 0;                        // 1
  virtual unsigned height() = 0;                       // 2
  virtual int frameFormat() = 0;                       // 3
  virtual ILockedFrameData *lock(int access) = 0;      // 4: 1 = read
};

class IFrameFactory {
 public:
  virtual void release() = 0;  // 0
  virtual IFrame *unused1() = 0;  // 1
  // 2: wraps (copy false) or copies an NV12 picture of the given strides and size.
  virtual IFrame *createFrameNV12(void *y, unsigned yStride, void *uv, unsigned uvStride, unsigned width,
                                  unsigned height, bool copy) = 0;
};

class IPipelineConfiguration {
 public:
  virtual void release() = 0;                       // 0
  virtual int unused1() = 0;                        // 1
  virtual int getBackend() = 0;                     // 2
  virtual void setSegmentationPreset(int preset) = 0;  // 3
};

class IReplacementController {
 public:
  virtual void release() = 0;                     // 0
  virtual void setBackground(IFrame *frame) = 0;  // 1
};

class IPipeline {
 public:
  virtual void release() = 0;                                              // 0
  virtual int setConfiguration(IPipelineConfiguration *configuration) = 0; // 1
  virtual IPipelineConfiguration *getConfiguration() = 0;                  // 2
  virtual IPipelineConfiguration *getDefaultConfiguration() = 0;           // 3
  virtual int enableBlurBackground(float power) = 0;                       // 4
  virtual void disableBlurBackground() = 0;                                // 5
  virtual float unused6() = 0;                                             // 6
  virtual int enableReplaceBackground(IReplacementController **controller) = 0;  // 7
  virtual void disableReplaceBackground() = 0;                             // 8
  virtual int unused9() = 0;                                               // 9
  virtual int enableBeautification() = 0;                                  // 10
  virtual void disableBeautification() = 0;                                // 11
  virtual void setBeautificationLevel(float level) = 0;                    // 12
  virtual float unused13() = 0;                                            // 13
  virtual int enableDenoiseBackground() = 0;                               // 14
  virtual void disableDenoiseBackground() = 0;                             // 15
  virtual void setDenoisePower(float power) = 0;                           // 16
  virtual float unused17() = 0;                                            // 17
  virtual void setDenoiseFace(bool on) = 0;                                // 18
  virtual bool unused19() = 0;                                             // 19
  virtual int unused20() = 0;                                              // 20
  virtual int enableSmartZoom() = 0;                                       // 21
  virtual void disableSmartZoom() = 0;                                     // 22
  virtual void setSmartZoomLevel(float level) = 0;                         // 23
  virtual float unused24() = 0;                                            // 24
  virtual int enableColorCorrection() = 0;                                 // 25
  virtual int unused26() = 0;                                              // 26
  virtual int unused27() = 0;                                              // 27
  virtual void disableColorCorrection() = 0;                               // 28
  virtual void setColorCorrectionPower(float power) = 0;                   // 29
  virtual IFrame *process(IFrame *input, int *error) = 0;                  // 30
};

class ISDKFactory {
 public:
  virtual void release() = 0;                        // 0
  virtual IFrameFactory *createFrameFactory() = 0;   // 1
  virtual IPipeline *createPipeline() = 0;           // 2
};

}  // namespace tsvb

extern "C" {
typedef tsvb::ISDKFactory *(*createSDKFactory_t)();
}

namespace platform {

// Opens the kit library at `path` (local symbol scope) and finds its entry. Null with the
// loader's message in `error` when the library does not open; a valid handle and a null
// *entry when the entry is missing. The library stays open for the life of the process.
void *EffectsKit_Open(const std::string &path, createSDKFactory_t *entry, std::string *error);
// The kit's path: the bundle root followed by the deployment's kit path, unless a test set
// another one.
std::string EffectsKit_Path();
void EffectsKit_SetPathForTest(const std::string &path);  // empty: back to the bundle's

}  // namespace platform
