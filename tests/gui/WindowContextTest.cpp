/*
 * Sends data through a WindowContextEmitter and a WindowContextReceiver into a small tree of
 * recording widgets, then checks which widgets got it, in what order and with which values. Each
 * Taker appends what it is handed to the shared g_seen, so the order of that vector is the order
 * of delivery. The fixture builds the tree, registers its root with the receiver and connects the
 * emitter before each test. A test then sends and reads g_seen, clearing it first if it has
 * already sent something, because entries otherwise pile up.
 */
#include "gui/WindowContext.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "app/LogStore.h"

namespace {

struct Seen {
  QString who;
  WindowInfoType_t type;
  QList<QVariant> values;
};
// Kept outside the widgets because some of them are deleted during a round and their entries must
// outlive them.
std::vector<Seen> g_seen;

class Taker : public QWidget, public WindowContextInterface {
  Q_OBJECT
  Q_INTERFACES(WindowContextInterface)

 public:
  Taker(const QString &name, QWidget *parent) : QWidget(parent) { setObjectName(name); }
  void setDataContext(WindowInfoType_t type, QList<QVariant> values) override {
    // Recorded before the side effects below, so a handler that changes the tree has already left
    // its own entry.
    g_seen.push_back({objectName(), type, values});
    // The master makes a new child while it handles an add, as the call window does.
    if (objectName() == "master" && type == WindowInfoType_ParticipantAdd)
      new Taker(QStringLiteral("made-%1").arg(values.value(0).toInt()), this);
    // toInt() also reads text, so a remove sent as "7" finds the child that an add with the int 7
    // named made-7. With no such child, findChild gives null and the delete does nothing.
    if (objectName() == "master" && type == WindowInfoType_ParticipantRemove)
      delete findChild<Taker *>(QStringLiteral("made-%1").arg(values.value(0).toInt()));
    // A window further up may delete one further down while the datum goes round.
    if (objectName() == "a" && type == WindowInfoType_PipOnOff)
      delete parentWidget()->findChild<Taker *>(QStringLiteral("b"));
  }
};

QStringList Who() {
  QStringList out;
  for (const Seen &s : g_seen) out << s.who;
  return out;
}

class WindowContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    LogStoreResetForTest();
    master = new Taker("master", nullptr);
    // Qt lists children in the order they were made, so walking the tree depth first gives master,
    // a, a1, b. The plain QWidget sits between a and b to show that it is passed over.
    auto *a = new Taker("a", master);
    new Taker("a1", a);
    new QWidget(master);  // takes no data
    new Taker("b", master);
    receiver.registerMasterWindow(master);
    emitter.connectReceiver(&receiver);
  }
  // Deleting the root frees the whole tree through Qt parent ownership, including a made-N child
  // still present. The emitter and receiver are fixture members and go later.
  void TearDown() override { delete master; }

  WindowContextEmitter emitter;
  WindowContextReceiver receiver;
  Taker *master = nullptr;
};

TEST_F(WindowContextTest, MasterFirstThenEveryDescendantThatTakesData) {
  emitter.setDataContext(WindowInfoType_ParticipantName, 3, QStringLiteral("Ann"));
  EXPECT_EQ(Who(), (QStringList{"master", "a", "a1", "b"}));
  for (const Seen &s : g_seen) {
    EXPECT_EQ(s.type, WindowInfoType_ParticipantName);
    EXPECT_EQ(s.values, (QList<QVariant>{3, QStringLiteral("Ann")}));
  }
}

// The add makes made-7 during the master's own turn, yet the child is served in the same round,
// last because it is the newest child. The remove deletes it before its turn comes, so four
// entries remain.
TEST_F(WindowContextTest, ChildrenMadeOrRemovedByTheMasterAreCountedAfterItsTurn) {
  emitter.setDataContext(WindowInfoType_ParticipantAdd, 7, 1);
  EXPECT_EQ(Who(), (QStringList{"master", "a", "a1", "b", "made-7"}));
  g_seen.clear();
  emitter.setDataContext(WindowInfoType_ParticipantRemove, QStringLiteral("7"));
  EXPECT_EQ(Who(), (QStringList{"master", "a", "a1", "b"}));
}

// The widget a deletes b in its own turn. a1 is still served afterwards, and b must not be touched
// because its memory is gone.
TEST_F(WindowContextTest, AWindowDeletedDuringTheRoundIsSkipped) {
  emitter.setDataContext(WindowInfoType_PipOnOff, 0);
  EXPECT_EQ(Who(), (QStringList{"master", "a", "a1"}));
}

TEST_F(WindowContextTest, OverloadsBuildTheirLists) {
  int object = 0;
  // 1LL << 40 does not fit in 32 bits, so a list that narrowed it to int would fail the
  // comparison. The pointer case expects the address as a qlonglong.
  struct Case {
    const char *name;
    std::function<void()> send;
    QList<QVariant> want;
  } cases[] = {
      {"long long", [&] { emitter.setDataContext(WindowInfoType_ShareSelection, 1LL << 40); },
       {QVariant(qlonglong(1) << 40)}},
      {"int", [&] { emitter.setDataContext(WindowInfoType_PipOnOff, 1); }, {1}},
      {"int int", [&] { emitter.setDataContext(WindowInfoType_SessionState, 0x2106, 0); }, {0x2106, 0}},
      {"int x4", [&] { emitter.setDataContext(WindowInfoType_CallPointerMode, 1, 2, 0xFF00, 4); },
       {1, 2, 0xFF00, 4}},
      {"int pointer", [&] { emitter.setDataContext(WindowInfoType_ShareSelection, 2, &object); },
       {2, QVariant(qlonglong(reinterpret_cast<quintptr>(&object)))}},
      {"text", [&] { emitter.setDataContext(WindowInfoType_AnnotationText, QStringLiteral("t")); },
       {QStringLiteral("t")}},
      {"int point size",
       [&] { emitter.setDataContext(WindowInfoType_ParticipantSpeaker, 1, QPoint(2, 3), QSize(4, 5)); },
       {1, QPoint(2, 3), QSize(4, 5)}},
      {"conference participant",
       [&] {
         emitter.setDataContext(WindowInfoType_ConfParticipant, QStringLiteral("12"), QStringLiteral("Bo"),
                                true, false, false, false, true);
       },
       {QStringLiteral("12"), QStringLiteral("Bo"), true, false, false, false, true}},
      {"list", [&] { emitter.setDataContext(WindowInfoType_VideoSave, QList<QVariant>{-2, "x"}); },
       {-2, QStringLiteral("x")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that index 0 is the master's entry for this send.
    g_seen.clear();
    c.send();
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(g_seen[0].values, c.want);
    // Whatever the list, the ints are read back the same way by every window.
    EXPECT_EQ(g_seen[0].values.value(0).toInt(), c.want.value(0).toInt());
  }
}

TEST_F(WindowContextTest, MissingValuesReadAsZeroOrEmpty) {
  emitter.setDataContext(WindowInfoType_ParticipantSpeaker, QList<QVariant>{4});
  ASSERT_FALSE(g_seen.empty());
  // QList::value() past the end gives an invalid QVariant, which converts to the type's default
  // instead of failing.
  const QList<QVariant> &v = g_seen[0].values;
  EXPECT_EQ(v.value(1).toPoint(), QPoint());
  EXPECT_EQ(v.value(2).toSize(), QSize());
  EXPECT_EQ(v.value(3).toInt(), 0);
  EXPECT_EQ(v.value(3).toString(), QString());
  // The index sent as text reads as the number.
  EXPECT_EQ(QVariant(QStringLiteral("3")).toInt(), 3);
}

TEST_F(WindowContextTest, ReceiverWithoutMasterLogsTheKindAndDoesNothing) {
  WindowContextReceiver orphan;
  // Connecting a second receiver keeps the first, so one send reaches both: the orphan logs, and
  // the fixture's receiver fills g_seen.
  emitter.connectReceiver(&orphan);
  emitter.setDataContext(WindowInfoType_ShareRaise, 1);
  EXPECT_TRUE(LogHas("ERROR_OXGUI : WindowContextReceiver::sl_setDataContext NULL : 16"));
  EXPECT_EQ(Who(), (QStringList{"master", "a", "a1", "b"}));  // only the registered receiver acted
}

// The receiver lives on the test thread, so signals emitted from the engine thread wait in that
// thread's event queue. g_seen is therefore written by one thread only, and needs no lock.
TEST_F(WindowContextTest, DataFromAnotherThreadArriveQueuedAndInOrder) {
  constexpr int kCount = 200;
  std::thread engine([&] {
    for (int i = 0; i < kCount; ++i) emitter.setDataContext(WindowInfoType_ParticipantName, i, QString::number(i));
  });
  engine.join();
  EXPECT_TRUE(g_seen.empty());  // nothing ran on the sending thread
  // 200 sends to 4 widgets make 800 entries.
  ASSERT_TRUE(WaitFor([] { return g_seen.size() == size_t(kCount) * 4; }));
  int expected = 0;
  for (const Seen &s : g_seen) {
    // The master has one entry per send, so its entries alone must count 0, 1, 2 and so on up to
    // 199.
    if (s.who != "master") continue;
    EXPECT_EQ(s.values.value(0).toInt(), expected);
    EXPECT_EQ(s.values.value(1).toString(), QString::number(expected));
    ++expected;
  }
  EXPECT_EQ(expected, kCount);
}

}  // namespace

#include "WindowContextTest.moc"
