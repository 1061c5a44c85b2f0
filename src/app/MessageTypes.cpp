#include "app/MessageTypes.h"

namespace {

constexpr const char *kNames[] = {
#define BO_MESSAGE_NAME_ENTRY(name, value) #name,
    BO_MESSAGE_TYPES(BO_MESSAGE_NAME_ENTRY)
#undef BO_MESSAGE_NAME_ENTRY
};

// The name table is indexed by value: the list must stay dense and in order.
constexpr int kValues[] = {
#define BO_MESSAGE_VALUE_ENTRY(name, value) value,
    BO_MESSAGE_TYPES(BO_MESSAGE_VALUE_ENTRY)
#undef BO_MESSAGE_VALUE_ENTRY
};

constexpr bool DenseAndOrdered() {
  for (int i = 0; i < kBoMessageTypeCount; ++i)
    if (kValues[i] != i) return false;
  return true;
}
static_assert(sizeof kNames / sizeof kNames[0] == kBoMessageTypeCount);
static_assert(DenseAndOrdered());

}  // namespace

const char *boMessageTypeName(int message) {
  if (message < 0 || message >= kBoMessageTypeCount) return "?";
  return kNames[message];
}
