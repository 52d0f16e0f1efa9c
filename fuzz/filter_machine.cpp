// Fuzz target for filter programs: parsing (PrepareProgram) and running them
// (ExecuteProgram, RunCommands) over a block, twice with the kept global
// data, plus a native standard filter with the same hostile registers.
//
// Input: program bytes, then block bytes, then a 16-byte trailer:
//   [0]      flags: 1 fix the check byte, 2 run twice, 4 hostile block length
//   [1..2]   program length (little-endian, taken modulo what is available)
//   [3..6]   R[0]          [7..10] R[1]
//   [11..14] file offset (R[6]), or the block length when flag 4 is set
//   [15]     standard filter number to run natively (modulo 8)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "unpack/filter_machine.h"
#include "unpack/standard_filters.h"

namespace {

uint32_t Le32(const uint8_t* p) { return kez::LoadLe32(p); }

void SetUp(kez::FilterProgram& p, uint32_t r0, uint32_t r1, uint32_t length, uint32_t fileOffset) {
  for (uint32_t& r : p.InitRegisters) r = 0;
  p.InitRegisters[0] = r0;
  p.InitRegisters[1] = r1;
  p.InitRegisters[3] = kez::kFilterGlobalAddress;
  p.InitRegisters[4] = length;
  p.InitRegisters[6] = fileOffset;
  if (p.GlobalData.Count() < kez::kFilterFixedGlobalSize) {
    p.GlobalData.Clear();
    p.GlobalData.Grow(kez::kFilterFixedGlobalSize);
  }
  memset(p.GlobalData.Data(), 0, kez::kFilterFixedGlobalSize);
  for (int i = 0; i < 7; i++) kez::SetGlobalField(p.GlobalData, 4 * i, p.InitRegisters[i]);
  kez::SetGlobalField(p.GlobalData, kez::kGlobalBlockLength, length);
  kez::SetGlobalField(p.GlobalData, kez::kGlobalWrittenLow, fileOffset);
}

// Copies the whole output block out, as a decoder does, so that the
// sanitizer sees any stray range (in one check of the copy, not per byte).
uint8_t gSink[kez::kFilterMemorySize];
void Consume(kez::FilterMachine& m, const kez::FilterProgram& p) {
  const uint8_t* begin = m.Memory();
  if (p.FilteredData < begin || p.FilteredData + p.FilteredDataSize > begin + kez::kFilterMemorySize)
    __builtin_trap();
  memcpy(gSink, p.FilteredData, p.FilteredDataSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const uint8_t* trailer = data + size - 16;
  const size_t body = size - 16;
  const uint8_t flags = trailer[0];
  size_t programLength = (size_t(trailer[1]) | size_t(trailer[2]) << 8) % (body + 1);
  uint32_t r0 = Le32(trailer + 3), r1 = Le32(trailer + 7), extra = Le32(trailer + 11);
  uint32_t standard = trailer[15] % 8;

  // One machine for the whole run, as a decoder keeps it: memory is reused.
  static kez::FilterMachine* machine = [] {
    auto* m = new kez::FilterMachine;
    m->AllocateMemory();
    // Enough for every program of a real block size; an endless one reaches
    // the end of its budget as it would with the format's, only sooner.
    m->CommandBudget = 5000;
    return m;
  }();

  std::vector<uint8_t> program(data, data + programLength);
  if ((flags & 1) && !program.empty()) {
    uint8_t x = 0;
    for (size_t i = 1; i < program.size(); i++) x ^= program[i];
    program[0] = x;
  }
  const uint8_t* block = data + programLength;
  uint32_t blockSize = uint32_t(body - programLength);
  uint32_t length = (flags & 4) ? extra : blockSize;
  uint32_t fileOffset = (flags & 4) ? 0 : extra;

  kez::FilterProgram table;
  machine->PrepareProgram(program.data(), uint32_t(program.size()), table);
  if (table.CommandCount == 0 || table.CommandCount != table.Commands.Count()) __builtin_trap();

  kez::FilterProgram pending;
  pending.BorrowCommands(table);
  SetUp(pending, r0, r1, length, fileOffset);
  machine->SetMemory(0, block, blockSize);
  // A decoder earns credit with the bytes it puts out; the block stands in
  // for them here, so that a long run keeps executing programs.
  machine->EarnCredit(blockSize);
  machine->ExecuteProgram(pending);
  Consume(*machine, pending);

  if (flags & 2) {
    // A second record for the same filter, with the kept global data.
    kez::FilterProgram again;
    again.BorrowCommands(table);
    if (pending.GlobalData.Count() > kez::kFilterFixedGlobalSize) {
      again.GlobalData.Grow(pending.GlobalData.Count());
      memcpy(again.GlobalData.Data(), pending.GlobalData.Data(), pending.GlobalData.Count());
    }
    SetUp(again, r1, r0, length, fileOffset);
    machine->SetMemory(0, pending.FilteredData, pending.FilteredDataSize);
    machine->ExecuteProgram(again);
    Consume(*machine, again);
  }

  // The native filters with the same registers, whatever the program made of
  // the memory.
  uint32_t regs[8] = {r0, r1, 0, kez::kFilterGlobalAddress, length, 0, fileOffset, kez::kFilterStackTop};
  kez::RunStandardFilter(standard, machine->Memory(), regs);
  return 0;
}
