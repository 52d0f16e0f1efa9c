// The interpreter: parsing, every instruction's result and flags in both
// modes, control transfers, the budget, and the program-level conventions
// (global data, output block) of ExecuteProgram.
#include "unpack/filter_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "filter_assembler.h"
#include "unpack/standard_filters.h"

namespace kez {
namespace {

using test::Assembler;
using test::Imm;
using test::Mem;
using test::MemAt;
using test::Reg;
using test::Target;

// A program record the way the decoder sets one up: registers and the fixed
// global fields for a block of `length` bytes.
void SetUpRun(FilterProgram& program, uint32_t length, uint32_t execCount = 0) {
  for (uint32_t& r : program.InitRegisters) r = 0;
  program.InitRegisters[3] = kFilterGlobalAddress;
  program.InitRegisters[4] = length;
  program.InitRegisters[5] = execCount;
  if (program.GlobalData.Count() < kFilterFixedGlobalSize) {
    program.GlobalData.Clear();
    program.GlobalData.Grow(kFilterFixedGlobalSize);
  }
  memset(program.GlobalData.Data(), 0, kFilterFixedGlobalSize);
  for (int i = 0; i < 7; i++) SetGlobalField(program.GlobalData, 4 * i, program.InitRegisters[i]);
  SetGlobalField(program.GlobalData, kGlobalBlockLength, length);
  SetGlobalField(program.GlobalData, kGlobalExecCount, execCount);
}

std::vector<uint8_t> Output(const FilterProgram& p) {
  return std::vector<uint8_t>(p.FilteredData, p.FilteredData + p.FilteredDataSize);
}

TEST(FilterMachine, FailedCheckByteGivesOneReturnAndTheUnfilteredBlock) {
  Assembler as;
  as.Op(OpMov, MemAt(0), Imm(0x11111111));  // would change the block
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();
  code[0] ^= 1;

  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  ASSERT_EQ(p.CommandCount, 1u);
  EXPECT_EQ(p.Commands[0].opcode, uint32_t(OpRet));

  const uint8_t block[] = {1, 2, 3, 4, 5};
  m.SetMemory(0, block, sizeof block);
  SetUpRun(p, sizeof block);
  m.ExecuteProgram(p);
  EXPECT_EQ(p.FilteredData, m.Memory());
  EXPECT_EQ(Output(p), std::vector<uint8_t>(block, block + 5));
}

TEST(FilterMachine, ParsesOperandKindsAndStaticData) {
  Assembler as({0xAB, 0xCD, 0xEF});
  as.Op(OpMov, Reg(3), Imm(1000));
  as.OpB(OpAdd, Mem(2), Imm(0x7F));
  as.Op(OpSub, Mem(5, 0x12345), MemAt(0xFFFFFFF0u));
  as.Op(OpXor, Reg(7), Imm(0xFFFFFF05u));
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();

  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  ASSERT_EQ(p.StaticData.Count(), 3u);
  EXPECT_EQ(p.StaticData[0], 0xAB);
  EXPECT_EQ(p.StaticData[2], 0xEF);
  ASSERT_GE(p.CommandCount, 5u);
  const FilterCommand* c = p.Commands.Data();
  EXPECT_EQ(c[0].opcode, uint32_t(OpMov));
  EXPECT_EQ(c[0].first.kind, OperandKind::Register);
  EXPECT_EQ(c[0].first.value, 3u);
  EXPECT_EQ(c[0].second.kind, OperandKind::Immediate);
  EXPECT_EQ(c[0].second.value, 1000u);
  EXPECT_TRUE(c[1].byteMode);
  EXPECT_EQ(c[1].first.kind, OperandKind::Memory);
  EXPECT_TRUE(c[1].first.hasBase);
  EXPECT_EQ(c[1].first.value, 2u);
  EXPECT_EQ(c[1].second.value, 0x7Fu);
  EXPECT_EQ(c[2].first.displacement, 0x12345u);
  EXPECT_EQ(c[2].first.value, 5u);
  EXPECT_FALSE(c[2].second.hasBase);
  EXPECT_EQ(c[2].second.displacement, 0xFFFFFFF0u);
  EXPECT_EQ(c[3].second.value, 0xFFFFFF05u);
  EXPECT_EQ(c[4].opcode, uint32_t(OpRet));
  EXPECT_EQ(p.Commands[p.CommandCount - 1].opcode, uint32_t(OpRet));
}

TEST(FilterMachine, StaticDataLandsAfterGlobalData) {
  Assembler as({0x5A, 0xA5});
  as.Op(OpMovzx, Reg(0), MemAt(kFilterGlobalAddress + 64));
  as.Op(OpMovzx, Reg(1), MemAt(kFilterGlobalAddress + 65));
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  SetUpRun(p, 0);
  m.ExecuteProgram(p);
  EXPECT_EQ(m.R[0], 0x5Au);
  EXPECT_EQ(m.R[1], 0xA5u);
}

TEST(FilterMachine, ImmediateJumpOperandsAreRecodedAsTargets) {
  struct Case {
    uint32_t operand;
    uint32_t index;
    uint32_t target;
  } cases[] = {
      {5, 10, 15},     // below 8: forward from the command
      {300, 10, 44},   // 256 and above: absolute
      {12, 10, 6},     // 8..15: backward
      {20, 10, 22},    // 16..135
      {140, 10, 4294967182u},  // 136..255: c + v - 264, before the start
      {200, 100, 36},
  };
  for (const Case& k : cases) {
    Assembler as;
    for (uint32_t i = 0; i < k.index; i++) as.Op(OpNop);
    as.Op(OpJmp, Imm(k.operand));
    as.Op(OpCall, Reg(1));  // a register operand is not recoded
    std::vector<uint8_t> code = as.Encode();
    FilterMachine m;
    FilterProgram p;
    m.PrepareProgram(code.data(), uint32_t(code.size()), p);
    ASSERT_GT(p.CommandCount, k.index + 1);
    EXPECT_EQ(p.Commands[k.index].first.value, k.target) << k.operand;
    EXPECT_EQ(p.Commands[k.index + 1].first.value, 1u);
  }
}

// One instruction on r0 (and r1), checking r0, r1 and the flags afterwards.
struct AluCase {
  uint32_t opcode;
  bool byteMode;
  uint32_t x, y, flagsIn;
  uint32_t result, flags;
  uint32_t r1After;  // r1 after the instruction (== y unless it is written)
};

TEST(FilterMachine, ArithmeticAndFlagsInBothModes) {
  constexpr uint32_t C = kFlagCarry, Z = kFlagZero, S = kFlagSign, U = 0x55;  // U: flags untouched
  const AluCase cases[] = {
      {OpAdd, false, 0xFFFFFFFF, 1, 0, 0, C | Z, 1},
      {OpAdd, false, 0x7FFFFFFF, 1, 0, 0x80000000, S, 1},
      {OpAdd, true, 0x123456F0, 0x20, 0, 0x12345610, C, 0x20},
      {OpAdd, true, 0x12345670, 0x10, 0, 0x12345680, S, 0x10},
      {OpSub, false, 5, 7, 0, 0xFFFFFFFE, C | S, 7},
      {OpSub, false, 7, 7, C, 0, Z, 7},
      {OpSub, true, 0xAAAAAA05, 7, 0, 0xAAAAAAFE, C | S, 7},
      {OpCmp, false, 3, 3, 0, 3, Z, 3},
      {OpCmp, true, 0x101, 2, 0, 0x101, C | S, 2},
      {OpInc, true, 0x123456FF, 0, C, 0x12345600, Z, 0},
      {OpInc, false, 0x7FFFFFFF, 0, C, 0x80000000, S, 0},
      {OpDec, true, 0x12345600, 0, 0, 0x123456FF, S, 0},
      {OpDec, false, 1, 0, S, 0, Z, 0},
      {OpXor, false, 0xF0F0, 0xF0F0, C, 0, Z, 0xF0F0},
      {OpAnd, true, 0x123456FF, 0x80, C, 0x12345680, 0, 0x80},  // byte result: bit 31 is the sign
      {OpOr, false, 0x80000000, 1, C, 0x80000001, S, 1},
      {OpTest, false, 0x10, 0x01, S, 0x10, Z, 1},
      {OpShl, false, 0x80000001, 1, 0, 2, C, 1},
      {OpShl, false, 1, 0, 0, 1, C, 0},  // carry from a shift by (0 - 1) mod 32
      {OpShl, false, 0x40000000, 1, 0, 0x80000000, S, 1},
      {OpShr, false, 3, 1, 0, 1, C, 1},
      {OpShr, false, 1, 1, 0, 0, C | Z, 1},
      {OpSar, false, 0x80000000, 4, 0, 0xF8000000, S, 4},
      {OpSar, true, 0x11111180, 1, 0, 0x11111140, 0, 1},  // byte operand is zero-extended
      {OpShl, true, 0x111111C0, 1, 0, 0x11111180, 0, 1},  // 32-bit result 0x180, low byte stored
      {OpNeg, false, 1, 0, 0, 0xFFFFFFFF, C | S, 0},
      {OpNeg, false, 0, 0, C, 0, Z, 0},
      {OpNeg, true, 0xFFFFFF01, 0, 0, 0xFFFFFFFF, C | S, 0},
      {OpNot, true, 0xABCDEF0F, 0, U, 0xABCDEFF0, U, 0},
      {OpNot, false, 0, 0, U, 0xFFFFFFFF, U, 0},
      {OpMul, true, 0x12345610, 0x20, U, 0x12345600, U, 0x20},
      {OpMul, false, 0x10000, 0x10001, U, 0x10000, U, 0x10001},
      {OpDiv, false, 100, 7, U, 14, U, 7},
      {OpDiv, false, 100, 0, U, 100, U, 0},  // division by zero leaves the destination
      {OpDiv, true, 0x99999964, 0x300, U, 0x99999964, U, 0x300},  // low byte of y is 0
      {OpAdc, false, 0xFFFFFFFF, 0, C, 0, C | Z, 0},
      {OpAdc, false, 5, 0xFFFFFFFF, C, 5, C, 0xFFFFFFFF},  // r == x with carry in
      {OpAdc, false, 5, 3, 0, 8, 0, 3},
      {OpAdc, true, 0x000000FF, 0, C, 0, C | Z, 0},
      {OpSbb, false, 0, 0, C, 0xFFFFFFFF, C | S, 0},
      {OpSbb, true, 0x22222205, 5, C, 0x222222FF, C, 5},
      {OpSbb, false, 9, 4, 0, 5, 0, 4},
      {OpMov, true, 0x11111111, 0x22222233, U, 0x11111133, U, 0x22222233},
      {OpMovzx, false, 0xFFFFFFFF, 0x1FF, U, 0xFF, U, 0x1FF},
      {OpMovsx, false, 0, 0x80, U, 0xFFFFFF80, U, 0x80},
      {OpXchg, true, 0x11111122, 0x33333344, U, 0x11111144, U, 0x33333322},
      {OpXchg, false, 1, 2, U, 2, U, 1},
  };
  FilterMachine m;
  m.AllocateMemory();
  for (const AluCase& k : cases) {
    FilterCommand program[2];
    program[0].opcode = k.opcode;
    program[0].byteMode = k.byteMode;
    program[0].first.kind = OperandKind::Register;
    program[0].first.value = 0;
    program[0].second.kind = OperandKind::Register;
    program[0].second.value = 1;
    m.R[0] = k.x;
    m.R[1] = k.y;
    m.R[7] = kFilterStackTop;
    m.Flags = k.flagsIn;
    EXPECT_TRUE(m.RunCommands(program, 2));
    EXPECT_EQ(m.R[0], k.result) << "opcode " << k.opcode << (k.byteMode ? ".b" : "");
    EXPECT_EQ(m.Flags, k.flags) << "opcode " << k.opcode << (k.byteMode ? ".b" : "");
    EXPECT_EQ(m.R[1], k.r1After) << "opcode " << k.opcode;
  }
}

TEST(FilterMachine, ConditionalJumpsFollowTheFlags) {
  constexpr uint32_t C = kFlagCarry, Z = kFlagZero, S = kFlagSign;
  struct Case {
    uint32_t opcode;
    uint32_t takenWith, notTakenWith;
  } cases[] = {
      {OpJz, Z, C | S},  {OpJnz, C, Z},  {OpJs, S, Z | C}, {OpJns, Z, S},
      {OpJb, C, Z | S},  {OpJbe, Z, S},  {OpJa, S, C},     {OpJae, Z, C},
  };
  FilterMachine m;
  for (const Case& k : cases) {
    for (int taken = 0; taken < 2; taken++) {
      // 0: popf  1: jcc 3  2: mov r0, 1  3: ret
      Assembler as;
      as.Op(OpPopf);
      as.Op(k.opcode, Target(3));
      as.Op(OpMov, Reg(0), Imm(1));
      as.Op(OpRet);
      std::vector<uint8_t> code = as.Encode();
      FilterProgram p;
      m.PrepareProgram(code.data(), uint32_t(code.size()), p);
      SetUpRun(p, 0);
      m.ExecuteProgram(p);  // only to load the memory; now run with chosen flags
      m.R[0] = 0;
      m.R[7] = kFilterStackTop - 4;
      StoreLe32(m.Memory() + m.R[7], taken ? k.takenWith : k.notTakenWith);
      EXPECT_TRUE(m.RunCommands(p.Commands.Data(), p.CommandCount));
      EXPECT_EQ(m.R[0], taken ? 0u : 1u) << "opcode " << k.opcode << " taken " << taken;
    }
  }
}

TEST(FilterMachine, StackCallAndReturn) {
  Assembler as;
  auto sub = as.NewLabel();
  as.Op(OpMov, Reg(0), Imm(11));
  as.Op(OpMov, Reg(1), Imm(22));
  as.Op(OpPush, Reg(0));
  as.Op(OpPush, Reg(1));
  as.Op(OpPop, Reg(2));  // 22
  as.Op(OpPop, Reg(3));  // 11
  as.Op(OpCall, Assembler::Label(sub));
  as.Op(OpAdd, Reg(4), Imm(1));   // after return
  as.Op(OpRet);                   // R7 back at the top: ends the run
  as.Bind(sub);
  as.Op(OpMov, Reg(4), Imm(100));
  as.Op(OpMov, Reg(5), Mem(7));   // the return address (index 7)
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  SetUpRun(p, 0);
  m.ExecuteProgram(p);
  EXPECT_EQ(m.R[2], 22u);
  EXPECT_EQ(m.R[3], 11u);
  EXPECT_EQ(m.R[4], 101u);
  EXPECT_EQ(m.R[5], 7u);
  EXPECT_EQ(m.R[7], kFilterStackTop);
}

TEST(FilterMachine, PushaPopaAndFlagsOnTheStack) {
  Assembler as;
  for (uint32_t r = 0; r < 7; r++) as.Op(OpMov, Reg(r), Imm(0x100 + r));
  as.Op(OpPusha);
  as.Op(OpMov, Reg(6), Mem(7, 28));  // R[0] was stored at the old R7 - 4
  as.Op(OpMov, Reg(5), Mem(7));      // R[7] itself at the old R7 - 32
  as.Op(OpMov, MemAt(0x100), Reg(6));
  as.Op(OpMov, MemAt(0x104), Reg(5));
  for (uint32_t r = 0; r < 7; r++) as.Op(OpMov, Reg(r), Imm(0));
  as.Op(OpPopa);
  as.Op(OpCmp, Reg(0), Reg(0));   // zero flag
  as.Op(OpPushf);
  as.Op(OpAdd, Reg(1), Imm(1));   // clears it
  as.Op(OpPopf);
  auto restored = as.NewLabel();
  as.Op(OpJz, Assembler::Label(restored));
  as.Op(OpMov, Reg(0), Imm(0xBAD));
  as.Op(OpRet);
  as.Bind(restored);
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  SetUpRun(p, 0);
  m.ExecuteProgram(p);
  for (uint32_t r = 0; r < 7; r++) EXPECT_EQ(m.R[r], r == 1 ? 0x102u : 0x100 + r) << r;
  EXPECT_EQ(m.R[7], kFilterStackTop);
  EXPECT_EQ(LoadLe32(m.Memory() + 0x100), 0x100u);
  EXPECT_EQ(LoadLe32(m.Memory() + 0x104), kFilterStackTop);
}

TEST(FilterMachine, MemoryAddressesWrapInsideTheMachine) {
  Assembler as;
  as.Op(OpMov, Reg(1), Imm(0xFFFFFFFF));
  as.Op(OpMov, Mem(1, 1), Imm(0xA1B2C3D4));     // (R1 + 1) mod 2^18 = 0
  as.Op(OpMov, MemAt(0x3FFFF), Imm(0x01020304));  // last address: 4 bytes stay in the allocation
  as.Op(OpMov, MemAt(0x7FFF0), Imm(0x55667788));  // masked to 0x3FFF0
  as.Op(OpMov, Reg(7), Imm(0x40008));             // the stack pointer is masked too
  as.Op(OpPush, Imm(0xCAFEBABE));
  as.Op(OpMov, Reg(7), Imm(kFilterStackTop));
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  SetUpRun(p, 0);
  m.ExecuteProgram(p);
  EXPECT_EQ(LoadLe32(m.Memory()), 0xA1B2C3D4u);
  EXPECT_EQ(m.Memory()[0x3FFFF], 0x04);
  EXPECT_EQ(LoadLe32(m.Memory() + 0x3FFF0), 0x55667788u);
  EXPECT_EQ(LoadLe32(m.Memory() + 4), 0xCAFEBABEu);
}

TEST(FilterMachine, WritesToAnImmediateChangeTheProgram) {
  // add imm, 5: the immediate keeps its new value for the next run.
  FilterCommand program[3];
  program[0].opcode = OpAdd;
  program[0].first.kind = OperandKind::Immediate;
  program[0].first.value = 10;
  program[0].second.kind = OperandKind::Immediate;
  program[0].second.value = 5;
  FilterMachine m;
  m.R[7] = kFilterStackTop;
  EXPECT_TRUE(m.RunCommands(program, 3));
  EXPECT_EQ(program[0].first.value, 15u);
  EXPECT_TRUE(m.RunCommands(program, 3));
  EXPECT_EQ(program[0].first.value, 20u);
}

TEST(FilterMachine, JumpPastTheEndOrReturnWithEmptyStackEnds) {
  Assembler as;
  as.Op(OpMov, Reg(0), Imm(1));
  as.Op(OpJmp, Target(1000));
  as.Op(OpMov, Reg(0), Imm(2));
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  SetUpRun(p, 0);
  m.ExecuteProgram(p);
  EXPECT_EQ(m.R[0], 1u);

  // A return to an index past the program ends the run as well.
  Assembler as2;
  as2.Op(OpPush, Imm(5000));
  as2.Op(OpRet);
  as2.Op(OpMov, Reg(0), Imm(7));
  code = as2.Encode();
  FilterProgram p2;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p2);
  SetUpRun(p2, 0);
  m.R[0] = 0;
  m.ExecuteProgram(p2);
  EXPECT_EQ(m.R[0], 0u);

  // A hand-built array without a final return simply ends.
  FilterCommand nops[3];
  for (auto& c : nops) c.opcode = OpNop;
  EXPECT_TRUE(m.RunCommands(nops, 3));
}

TEST(FilterMachine, BudgetEndsAnEndlessProgramAndDisablesIt) {
  Assembler as;
  as.Op(OpMov, MemAt(0), Imm(0x04030201));  // visible output of the first run
  as.Op(OpInc, MemAt(0x1000));
  as.Op(OpJmp, Target(1));
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram table;
  m.PrepareProgram(code.data(), uint32_t(code.size()), table);
  FilterProgram pending;
  pending.BorrowCommands(table);
  const uint8_t block[] = {9, 9, 9, 9, 9, 9};
  m.SetMemory(0, block, 6);
  SetUpRun(pending, 6);
  m.ExecuteProgram(pending);
  // What memory then describes is the output: the block as the program left it.
  EXPECT_EQ(Output(pending), (std::vector<uint8_t>{1, 2, 3, 4, 9, 9}));
  // One jump per loop of two commands: half the budget in increments.
  EXPECT_EQ(LoadLe32(m.Memory() + 0x1000), uint32_t(kFilterCommandBudget / 2));
  // The table entry's program is now a single return.
  EXPECT_EQ(table.Commands[0].opcode, uint32_t(OpRet));
  m.SetMemory(0, block, 6);
  FilterProgram again;
  again.BorrowCommands(table);
  SetUpRun(again, 6);
  m.ExecuteProgram(again);
  EXPECT_EQ(Output(again), std::vector<uint8_t>(block, block + 6));
}

// Many endless programs over empty blocks: each would use its whole budget, so
// a hostile stream could keep the machine busy for hours. The runs draw on a
// credit that grows with the data put out; once it is spent, a program gets
// next to nothing, until output has earned it more.
TEST(FilterMachine, EndlessProgramsOverEmptyBlocksRunOutOfCredit) {
  Assembler endless;
  endless.Op(OpInc, MemAt(0x1000));
  endless.Op(OpJmp, Target(0));
  std::vector<uint8_t> loop = endless.Encode();
  Assembler counted;  // 1,000 loops, then a marker
  counted.Op(OpMov, Reg(0), Imm(1000));
  counted.Op(OpDec, Reg(0));
  counted.Op(OpJnz, Target(1));
  counted.Op(OpMov, MemAt(0x2000), Imm(7));
  std::vector<uint8_t> marker = counted.Encode();
  FilterMachine m;
  for (int i = 0; i < 8; i++) {
    FilterProgram p;
    m.PrepareProgram(loop.data(), uint32_t(loop.size()), p);
    SetUpRun(p, 0);
    m.ExecuteProgram(p);
  }
  for (uint32_t blockLength : {0u, 4096u}) {
    m.EarnCredit(blockLength);
    StoreLe32(m.Memory() + 0x2000, 0);
    FilterProgram p;
    m.PrepareProgram(marker.data(), uint32_t(marker.size()), p);
    SetUpRun(p, blockLength);
    m.ExecuteProgram(p);
    EXPECT_EQ(LoadLe32(m.Memory() + 0x2000), blockLength ? 7u : 0u) << blockLength;
  }
}

TEST(FilterMachine, BudgetBoundary) {
  // mov r0, N; loop: dec r0; jnz loop; ret. The budget allows 12 499 999 taken
  // jumps here (one unit for the mov, two per taken loop).
  for (uint32_t n : {12500000u, 12500001u}) {
    Assembler as;
    as.Op(OpMov, Reg(0), Imm(n));
    as.Op(OpDec, Reg(0));
    as.Op(OpJnz, Target(1));
    as.Op(OpMov, Reg(1), Imm(1));
    as.Op(OpRet);
    std::vector<uint8_t> code = as.Encode();
    FilterMachine m;
    FilterProgram p;
    m.PrepareProgram(code.data(), uint32_t(code.size()), p);
    m.AllocateMemory();
    m.R[7] = kFilterStackTop;
    EXPECT_EQ(m.RunCommands(p.Commands.Data(), p.CommandCount), n == 12500000u) << n;
  }
}

TEST(FilterMachine, GlobalDataIsKeptBetweenRuns) {
  // Keeps 4 bytes of global data and counts its runs in them; also records
  // the exec count field it was given.
  Assembler as;
  as.Op(OpMov, MemAt(kFilterGlobalAddress + kGlobalKeepSize), Imm(4));
  as.Op(OpInc, MemAt(kFilterGlobalAddress + 64));
  as.Op(OpMov, Reg(0), MemAt(kFilterGlobalAddress + kGlobalExecCount));
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram table;
  m.PrepareProgram(code.data(), uint32_t(code.size()), table);
  for (uint32_t run = 0; run < 3; run++) {
    SetUpRun(table, 0, run);  // the fixed part is rewritten, the rest stays
    m.ExecuteProgram(table);
    ASSERT_EQ(table.GlobalData.Count(), 68u);
    EXPECT_EQ(LoadLe32(table.GlobalData.Data() + 64), run + 1);
    EXPECT_EQ(m.R[0], run);
  }
  // Without a keep request the global data is emptied.
  Assembler none;
  none.Op(OpRet);
  code = none.Encode();
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  SetUpRun(p, 0);
  m.ExecuteProgram(p);
  EXPECT_EQ(p.GlobalData.Count(), 0u);
}

TEST(FilterMachine, KeptGlobalDataIsCapped) {
  Assembler as;
  as.Op(OpMov, MemAt(kFilterGlobalAddress + kGlobalKeepSize), Imm(0xFFFFFFFF));
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  SetUpRun(p, 0);
  m.ExecuteProgram(p);
  EXPECT_EQ(p.GlobalData.Count(), size_t(kFilterGlobalSize));
}

TEST(FilterMachine, ProgramWritesItsOutputAfterTheBlock) {
  // Reverses the block into the area after it and describes that as output.
  Assembler as;
  as.Op(OpMov, MemAt(kFilterGlobalAddress + kGlobalBlockStart), Reg(4));
  as.Op(OpMov, Reg(0), Imm(0));          // source index
  as.Op(OpMov, Reg(1), Reg(4));
  as.Op(OpAdd, Reg(1), Reg(4));          // one past the output end
  auto loop = as.NewLabel(), done = as.NewLabel();
  as.Bind(loop);
  as.Op(OpCmp, Reg(0), Reg(4));
  as.Op(OpJae, Assembler::Label(done));
  as.Op(OpDec, Reg(1));
  as.OpB(OpMov, Mem(1), Mem(0));
  as.Op(OpInc, Reg(0));
  as.Op(OpJmp, Assembler::Label(loop));
  as.Bind(done);
  as.Op(OpRet);
  std::vector<uint8_t> code = as.Encode();
  FilterMachine m;
  FilterProgram p;
  m.PrepareProgram(code.data(), uint32_t(code.size()), p);
  const uint8_t block[] = {'a', 'b', 'c', 'd', 'e'};
  m.SetMemory(0, block, 5);
  SetUpRun(p, 5);
  m.ExecuteProgram(p);
  EXPECT_EQ(p.FilteredData, m.Memory() + 5);
  EXPECT_EQ(Output(p), (std::vector<uint8_t>{'e', 'd', 'c', 'b', 'a'}));
}

TEST(FilterMachine, OutputBlockReachingPastMemoryIsEmpty) {
  struct Case {
    uint32_t start, size, wantStart, wantSize;
  } cases[] = {
      {0x3FFF0, 0x10, 0, 0},       // reaches exactly the end
      {0x3FFF0, 0x0F, 0x3FFF0, 0x0F},
      {0x40010, 0x20, 0x10, 0x20},  // fields are masked first
      {0, 0x40000, 0, 0},           // a size of 2^18 masks to 0
  };
  for (const Case& k : cases) {
    Assembler as;
    as.Op(OpMov, MemAt(kFilterGlobalAddress + kGlobalBlockStart), Imm(k.start));
    as.Op(OpMov, MemAt(kFilterGlobalAddress + kGlobalBlockLength), Imm(k.size));
    as.Op(OpRet);
    std::vector<uint8_t> code = as.Encode();
    FilterMachine m;
    FilterProgram p;
    m.PrepareProgram(code.data(), uint32_t(code.size()), p);
    SetUpRun(p, 0);
    m.ExecuteProgram(p);
    EXPECT_EQ(p.FilteredData, m.Memory() + k.wantStart) << k.start;
    EXPECT_EQ(p.FilteredDataSize, k.wantSize) << k.start;
  }
}

TEST(FilterMachine, SetMemoryKeepsInsideTheMachine) {
  FilterMachine m;
  std::vector<uint8_t> big(kFilterMemorySize + 100, 0x77);
  m.SetMemory(0x3FFFE, big.data(), 100);  // only 2 bytes fit
  EXPECT_EQ(m.Memory()[0x3FFFF], 0x77);
  EXPECT_EQ(m.Memory()[0x40000], 0);  // the spare bytes are untouched
  m.SetMemory(kFilterMemorySize, big.data(), 10);  // nothing at all
  m.SetMemory(0, big.data(), uint32_t(big.size()));
  EXPECT_EQ(m.Memory()[0x3FFFF], 0x77);
  EXPECT_EQ(m.Memory()[0x40000], 0);
  // Overlapping moves inside the memory (a chained filter's input).
  for (int i = 0; i < 16; i++) m.Memory()[100 + i] = uint8_t(i);
  m.SetMemory(0, m.Memory() + 100, 16);
  for (int i = 0; i < 16; i++) EXPECT_EQ(m.Memory()[i], i);
  m.SetMemory(104, m.Memory() + 100, 16);
  for (int i = 0; i < 16; i++) EXPECT_EQ(m.Memory()[104 + i], i);
}

TEST(FilterMachine, TruncatedProgramsStayInBounds) {
  // Every prefix and a few random programs: parsing reads only the given
  // bytes and a run ends, whatever the bytes are.
  std::mt19937 random(7);
  FilterMachine m;
  for (int round = 0; round < 300; round++) {
    std::vector<uint8_t> code(1 + random() % 40);
    for (auto& b : code) b = uint8_t(random());
    test::FixCheckByte(code);
    for (size_t n = 1; n <= code.size(); n++) {
      std::vector<uint8_t> prefix(code.begin(), code.begin() + n);
      test::FixCheckByte(prefix);
      FilterProgram p;
      m.PrepareProgram(prefix.data(), uint32_t(n), p);
      ASSERT_GE(p.CommandCount, 1u);
      ASSERT_LE(p.CommandCount, 2 * n + 1);
      if (n == code.size() && round % 50 == 0) {
        SetUpRun(p, 16);
        m.ExecuteProgram(p);
        ASSERT_LE(p.FilteredData + p.FilteredDataSize, m.Memory() + kFilterMemorySize);
      }
    }
  }
}

}  // namespace
}  // namespace kez
