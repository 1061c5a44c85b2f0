/*
 * Holds the words of the page's XML protocol and turns them into the numbers the rest of the
 * control code switches on, and back into text for names. The tables are generated from the
 * vocabulary's list macros, so a number is also the row of its word. The lookup functions walk a
 * caller's list of allowed numbers, compare each one's word with what the parser found, and hand
 * back both the number and the matching element or value. The lists must end with their "default"
 * entry, because the walks have no other stop.
 */
#include "control/LuclVocabulary.h"

#include <cstring>

#include "app/LogStore.h"

// Each macro picks one column of a row, so the word table and the kind table expanded from the
// same list cannot drift apart.
#define LUCL_WORD3(name, word, kind) word,
#define LUCL_WORD2(name, word) word,
#define LUCL_KIND3(name, word, kind) kind,
// Rows have a fixed width: in C++ a word that does not fit together with its terminator does not
// compile.
const char lucl_XmlTypeTable[lucl_XmlTypeCount][kLuclKeywordSize] = {LUCL_XML_TYPES(LUCL_WORD3)};
const unsigned char lucl_XmlTypeKind[lucl_XmlTypeCount] = {LUCL_XML_TYPES(LUCL_KIND3)};
const char lucl_AttributeStringTable[lucl_AttributeCount][kLuclKeywordSize] = {LUCL_ATTRIBUTES(LUCL_WORD2)};
const char lucl_NodeStringTable[lucl_NodeCount][kLuclKeywordSize] = {LUCL_NODES(LUCL_WORD2)};
const char lucl_ValueStringTable[lucl_ValueCount][kLuclKeywordSize] = {LUCL_VALUES(LUCL_WORD2)};
const char lucl_CallsummaryReasonStringTable[lucl_ReasonCount][kLuclKeywordSize] = {
    LUCL_CALLSUMMARY_REASONS(LUCL_WORD2)};
#undef LUCL_WORD3
#undef LUCL_WORD2
#undef LUCL_KIND3

// The order matters where an element carries several of these attributes: lucl_iks_find_attribute
// returns the first match in list order, not in the element's order.
const int lucl_SetAttributeList[] = {
    lucl_Attribute_Displayname,         lucl_Attribute_VersionJS,          lucl_Attribute_URLReferer,
    lucl_Attribute_UA,                  lucl_Attribute_CallWindowDefaultPosition,
    lucl_Attribute_IceMode,             lucl_Attribute_StartupSize,        lucl_Attribute_StartupProfile,
    lucl_Attribute_DeadParty,           lucl_Attribute_WideHeight,         lucl_Attribute_DisplayedSize,
    lucl_Attribute_TestMode,            lucl_Attribute_PluginMode,         lucl_Attribute_ShareMostTop,
    lucl_Attribute_ShowCallWindow,      lucl_Attribute_ShowShareIndicator, lucl_Attribute_ShowSnapshotWindow,
    lucl_Attribute_MyColor,             lucl_Attribute_CallWindowTitle,    lucl_Attribute_ShareOverlay,
    lucl_Attribute_OverrideCaps,        lucl_Attribute_DTAnnotationMode,   lucl_Attribute_VBMode,
    lucl_Attribute_CallNetworkTimeout,  lucl_Attribute_PassiveBWDivider,   lucl_Attribute_MinVideoToShow,
    lucl_Attribute_AllSharePointers,    lucl_Attribute_AudioDenoiser,      lucl_Attribute_VoiceProcessingMode,
    lucl_Attribute_DirectSound,         lucl_Attribute_DummyWindow,        lucl_Attribute_CallCenterMode,
    lucl_Attribute_Default};

// A node can be known to the vocabulary and still be refused here; only listed numbers are
// compared.
const int lucl_ControlCallNodeList[] = {
    lucl_Call,       lucl_VideoLocal,  lucl_VideoRemote,    lucl_ShareLocal, lucl_ShareRemote, lucl_Sound,
    lucl_Pip,        lucl_Record,      lucl_CallPointer,    lucl_SharePointer, lucl_AnnotationText,
    lucl_Conference, lucl_WindowSize,  lucl_TorchLight,     lucl_Collimator, lucl_LocalRecord,
    lucl_NodeDefault};

const int lucl_ControlCallValueList[] = {
    lucl_Start,     lucl_StartNoVideo, lucl_StartNoAudio, lucl_StartNoAudioNoVideo, lucl_Stop,
    lucl_Pause,     lucl_Accept,       lucl_Mute,         lucl_Unmute,              lucl_Show,
    lucl_Hide,      lucl_Clear,        lucl_Save,         lucl_SaveJS,              lucl_StartRAC,
    lucl_StopRAC,   lucl_DropAllAttendees, lucl_List,     lucl_SD,                  lucl_MD,
    lucl_MHD,       lucl_HD,           lucl_PORTRAITMD,   lucl_Resume,              lucl_Bookmark,
    lucl_Thumb,     lucl_Wide,         lucl_Drop,         lucl_LockAS,              lucl_UnlockAS,
    lucl_Hostless,  lucl_TurnOnAS,     lucl_TurnOffAS,    lucl_Mirror,              lucl_SwitchHost,
    lucl_LoadURL,   lucl_SaveURL,      lucl_JoinMVS,      lucl_SwapLocalRemote,     lucl_Restart,
    lucl_ValueDefault};

// Looks at the first child only. On failure the index is 0, which is also a valid table row, so
// callers must test the returned pointer.
iks *lucl_iks_find(iks *element, const int *nodeList, int *index) {
  *index = 0;
  iks *child = iks_child(element);
  // A text or comment child has no name: nothing to look up.
  const char *name = (child != nullptr && iks_type(child) == IKS_TAG) ? iks_name(child) : nullptr;
  if (name == nullptr || name[0] == '\0') return nullptr;
  // The end entry is tested before its word is compared, so the default's own word never matches.
  for (const int *p = nodeList; *p != lucl_NodeDefault; ++p) {
    if (std::strcmp(name, lucl_NodeStringTable[*p]) == 0) {
      *index = *p;
      return child;
    }
  }
  // Only a tag with an unlisted name is logged; a missing or unnamed child returns null silently.
  LogWrite("ERROR_OXLUCL : lucl_iks_find:%s not recognized", name);
  return nullptr;
}

// Same walk as lucl_iks_find, but over the text of the first child. The comparison is exact, so
// surrounding spaces or another letter case do not match.
iks *lucl_iks_find_cdata(iks *element, const int *valueList, int *index) {
  *index = 0;
  iks *child = iks_child(element);
  const char *text = (child != nullptr && iks_type(child) == IKS_CDATA) ? iks_cdata(child) : nullptr;
  if (text == nullptr || text[0] == '\0') return nullptr;
  for (const int *p = valueList; *p != lucl_ValueDefault; ++p) {
    if (std::strcmp(text, lucl_ValueStringTable[*p]) == 0) {
      *index = *p;
      return child;
    }
  }
  LogWrite("ERROR_OXLUCL : lucl_iks_find_cdata:%s not recognized", text);
  return nullptr;
}

// Asks the element for each allowed name in turn. An attribute that is present but empty still
// counts as found, and finding none is not logged.
char *lucl_iks_find_attribute(iks *element, const int *attributeList, int *index) {
  *index = 0;
  for (const int *p = attributeList; *p != lucl_Attribute_Default; ++p) {
    char *value = iks_find_attrib(element, lucl_AttributeStringTable[*p]);
    if (value != nullptr) {
      *index = *p;
      return value;
    }
  }
  return nullptr;
}

// Like the three functions after it, gives row 0 for a number outside the table, so the result is
// never null and can go straight into a log line.
const char *lucl_TypeName(int type) {
  return lucl_XmlTypeTable[(type >= 0 && type < lucl_XmlTypeCount) ? type : 0];
}
const char *lucl_AttributeName(int index) {
  return lucl_AttributeStringTable[(index >= 0 && index < lucl_AttributeCount) ? index : 0];
}
const char *lucl_NodeName(int index) {
  return lucl_NodeStringTable[(index >= 0 && index < lucl_NodeCount) ? index : 0];
}
const char *lucl_ValueName(int index) {
  return lucl_ValueStringTable[(index >= 0 && index < lucl_ValueCount) ? index : 0];
}
// Falls back to the word for lucl_Reason_Unknown instead of row 0.
const char *lucl_ReasonName(int index) {
  return lucl_CallsummaryReasonStringTable[(index >= 0 && index < lucl_ReasonCount) ? index
                                                                                   : lucl_Reason_Unknown];
}
