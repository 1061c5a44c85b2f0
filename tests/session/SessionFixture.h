// A running engine over the fake network with a token set, ready to register: the shared
// fixture of the session tests. Commands posted through Post() are handled before it returns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../vuda_core/EngineFixture.h"
#include "FakeNet.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/state_machine.h"

class SessionEngineTest : public EngineTest {
 protected:
  using Bytes = std::vector<uint8_t>;

  // The server-list callback the engine is started with (default: no list).
  virtual VUDA_GetHAPCB_t ServerList() const {
    return [](char **text, int) -> int {
      if (text) *text = nullptr;
      return 0;
    };
  }

  void SetUp() override {
    EngineTest::SetUp();
    fakenet::Reset();
    auto ops = fakenet::Ops();
    NetOps_Install(&ops);
    EngineClock_SetMs(1000000);
    std::strcpy(VudaParams.token, "header.payload.sig");
    VudaParams.connectionFlags = 2;
    ASSERT_EQ(VUDA_Init(CountAttach, RecordEvent, CountAttach, RecordEvent, CountAttach, RecordRPDC, ServerList()), 0);
    ASSERT_EQ(VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach), 0);
    Drain();
  }
  void TearDown() override {
    EngineTest::TearDown();
    NetOps_Install(nullptr);
    EngineClock_UseSystem();
  }

  // Waits until every command posted before has been handled.
  void Drain() {
    static uint32_t marker = 0x7000;
    const uint32_t m = ++marker;
    char line[64];
    std::snprintf(line, sizeof line, "I/SM_VUDA : Msg : VUDA_CMDERROR : cmd %x\n", m);
    SM_PostInternal(VUDA_CMDERROR, m);
    ASSERT_TRUE(WaitUntil([&] { return LogCount(mark_, line) == 1; }));
  }

  void Post(uint16_t word, const Bytes &body = {}) {
    CommandSlot *slot = SM_GetNextAvailableCmd();
    CmdSlot_SetWord(slot, word);
    if (!body.empty()) std::memcpy(slot->body, body.data(), body.size());
    SM_PostCmd(slot);
    Drain();
  }
};
