#include "ui/text_loader.h"

#include "os/resources.h"

namespace kez {

namespace {

constexpr int kTextBuffers = 8;
constexpr int kTextSize = 256;

char gTexts[kTextBuffers][kTextSize];
int gNextText = 0;
void (*gCustomize)(int, char*, int) = nullptr;

}  // namespace

const char* LoadText(int id) {
  char* text = gTexts[gNextText];
  gNextText = (gNextText + 1) % kTextBuffers;
  os::LoadStringResource(id, text, kTextSize);
  if (gCustomize) gCustomize(id, text, kTextSize);
  return text;
}

void SetTextCustomization(void (*customize)(int, char*, int)) { gCustomize = customize; }

}  // namespace kez
