/*
 * Loads a string into the next buffer of a ring and translates it in place; callers must copy a
 * text they need beyond the next seven loads.
 */
#include "ui/text_loader.h"

#include "os/resources.h"
#include "ui/dialog_texts.h"

namespace kez {

namespace {

constexpr int kTextBuffers = 8;
constexpr int kTextSize = 256;

char gTexts[kTextBuffers][kTextSize];
int gNextText = 0;

}  // namespace

const char* LoadText(int id) {
  char* text = gTexts[gNextText];
  gNextText = (gNextText + 1) % kTextBuffers;
  os::LoadStringResource(id, text, kTextSize);
  TranslateText(gDialogTexts, text, text, kTextSize, nullptr, kStringTextKind);
  return text;
}

}  // namespace kez
