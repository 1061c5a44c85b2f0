// The control vocabulary: five keyword tables, the lists of numbers the parser accepts, and
// the three restricted lookups on parsed iksemel elements. Everything past the tables works
// on the numbers only.
#pragma once

#include <iksemel.h>

#include "control/LuclVocabularyList.h"

constexpr int kLuclKeywordSize = 128;  // every table entry is one NUL-padded 128-byte keyword

enum { LUCL_CMD = 1, LUCL_STS = 2 };

#define LUCL_ENUM3(name, word, kind) name,
#define LUCL_ENUM2(name, word) name,
enum luclXmlType_t { LUCL_XML_TYPES(LUCL_ENUM3) lucl_XmlTypeCount };
enum luclAttribute_t { LUCL_ATTRIBUTES(LUCL_ENUM2) lucl_AttributeCount };
enum luclNode_t { LUCL_NODES(LUCL_ENUM2) lucl_NodeCount };
enum luclValue_t { LUCL_VALUES(LUCL_ENUM2) lucl_ValueCount };
enum luclReason_t { LUCL_CALLSUMMARY_REASONS(LUCL_ENUM2) lucl_ReasonCount };
#undef LUCL_ENUM3
#undef LUCL_ENUM2

static_assert(lucl_XmlTypeCount == 108 && lucl_XmlDefault == 107);
static_assert(lucl_AttributeCount == 41 && lucl_Attribute_Default == 40);
static_assert(lucl_NodeCount == 26 && lucl_NodeDefault == 25);
static_assert(lucl_ValueCount == 53 && lucl_ValueDefault == 52);
static_assert(lucl_ReasonCount == 11);

extern const char lucl_XmlTypeTable[lucl_XmlTypeCount][kLuclKeywordSize];
extern const char lucl_AttributeStringTable[lucl_AttributeCount][kLuclKeywordSize];
extern const char lucl_NodeStringTable[lucl_NodeCount][kLuclKeywordSize];
extern const char lucl_ValueStringTable[lucl_ValueCount][kLuclKeywordSize];
extern const char lucl_CallsummaryReasonStringTable[lucl_ReasonCount][kLuclKeywordSize];

// LUCL_CMD and/or LUCL_STS for each element name.
extern const unsigned char lucl_XmlTypeKind[lucl_XmlTypeCount];

// Allowed lists, each ended by its table's "default" index and searched in its own order.
extern const int lucl_SetAttributeList[];
extern const int lucl_ControlCallNodeList[];
extern const int lucl_ControlCallValueList[];

// The element's first child when its name is in the node list (index written), else null
// with index 0. Only the first child is looked at.
iks *lucl_iks_find(iks *element, const int *nodeList, int *index);
// The element's first child when its text is in the value list (index written), else null
// with index 0.
iks *lucl_iks_find_cdata(iks *element, const int *valueList, int *index);
// The value of the first attribute of the list, in list order, that the element carries
// (index written), else null with index 0.
char *lucl_iks_find_attribute(iks *element, const int *attributeList, int *index);

// Keywords by number; an index outside its table gives the table's entry 0, and a call-end
// reason outside its table gives "unknown".
const char *lucl_TypeName(int type);
const char *lucl_AttributeName(int index);
const char *lucl_NodeName(int index);
const char *lucl_ValueName(int index);
const char *lucl_ReasonName(int index);
