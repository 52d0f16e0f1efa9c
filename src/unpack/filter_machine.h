// The filter machine: a small 32-bit virtual machine that runs the
// post-processing programs attached to blocks of the LZ window.
//
// Programs are parsed once (PrepareProgram) into an array of FilterCommand
// and then run (ExecuteProgram) over the block, which the decoder has copied
// to address 0 of the machine memory. Well-known programs are replaced at
// parse time by one command that runs native code (standard_filters.h).
//
// The memory map, the opcodes and the standard filters are in
// format/filter_format.h. The allocation has 4 bytes more than the
// addressable memory, so a 32-bit access at any masked address stays inside
// it. Nothing a program does can reach outside the allocation.
#pragma once

#include <cstdint>
#include <cstring>

#include "format/filter_format.h"
#include "support/endian.h"
#include "support/growable_array.h"

namespace kez {

// Per-opcode attributes of the encoding.
struct FilterOpcodeInfo {
  uint8_t operandCount;
  bool byteMode;    // a byte-mode bit follows the opcode
  bool jumpOrCall;  // an immediate operand is a command index, recoded at parse time
};
const FilterOpcodeInfo& OpcodeInfo(uint32_t opcode);

enum class OperandKind : uint8_t { None, Register, Immediate, Memory };

// The location an operand designates: a register (value = register number),
// its own value field (immediates, and operands that have none), or memory at
// (R[base] + displacement) AND mask, computed each time the command runs.
struct FilterOperand {
  OperandKind kind = OperandKind::None;
  bool hasBase = false;    // memory operands: whether R[value] is added
  uint32_t value = 0;      // register number, immediate, or base register
  uint32_t displacement = 0;
};

struct FilterCommand {
  uint32_t opcode = OpRet;
  bool byteMode = false;
  FilterOperand first;
  FilterOperand second;
};

struct FilterProgram {
  FilterProgram() = default;
  FilterProgram(const FilterProgram&) = delete;
  FilterProgram& operator=(const FilterProgram&) = delete;

  // Parsed program (table entries only).
  GrowableArray<FilterCommand> Commands;
  // For pending entries: the table entry's command array; null otherwise.
  GrowableArray<FilterCommand>* SharedCommands = nullptr;
  uint32_t CommandCount = 0;
  GrowableArray<uint8_t> GlobalData;
  GrowableArray<uint8_t> StaticData;
  uint32_t InitRegisters[7] = {};
  // The output block after execution: inside the machine memory.
  uint8_t* FilteredData = nullptr;
  uint32_t FilteredDataSize = 0;

  // Makes this (pending) program run the parent's commands. Writes a program
  // makes to its immediate operands, and the disabling of a program that ran
  // out of budget, then land in the parent's commands.
  void BorrowCommands(FilterProgram& parent) {
    SharedCommands = parent.SharedCommands ? parent.SharedCommands : &parent.Commands;
    CommandCount = parent.CommandCount;
  }
  // The command array this program runs.
  FilterCommand* ActiveCommands() {
    return SharedCommands ? SharedCommands->Data() : Commands.Data();
  }
};

// Writes a fixed field into a global data image; does nothing when the image
// is too short to hold it.
inline void SetGlobalField(GrowableArray<uint8_t>& global, uint32_t offset, uint32_t value) {
  if (size_t(offset) + 4 <= global.Count()) StoreLe32(global.Data() + offset, value);
}

class FilterMachine {
 public:
  // What interpreted programs may spend (see EarnCredit and CommandBudget).
  // A machine takes the limits in force when it is made; the defaults are
  // the product's, and only fuzz targets lower them, to keep endless
  // programs cheap.
  struct Limits {
    int32_t commandsPerRun = kFilterCommandBudget;
    uint64_t startCredit = 100000000;
    uint64_t creditPerByte = 256;
  };
  static void SetDefaultLimits(const Limits& limits) { DefaultLimits() = limits; }

  FilterMachine() = default;
  ~FilterMachine();
  FilterMachine(const FilterMachine&) = delete;
  FilterMachine& operator=(const FilterMachine&) = delete;

  bool HasMemory() const { return memory_ != nullptr; }
  // Allocates the memory once; later calls do nothing. The memory is never
  // cleared, not even at allocation.
  void AllocateMemory();
  uint8_t* Memory() { return memory_; }

  // Parses `length` program bytes into `program` (its commands and static
  // data are replaced). A program that fails its check byte parses to a
  // single return command.
  void PrepareProgram(const uint8_t* code, uint32_t length, FilterProgram& program);
  // Loads registers, global and static data, runs the commands and sets
  // FilteredData/FilteredDataSize and the kept GlobalData. Allocates the
  // memory if that has not happened yet.
  void ExecuteProgram(FilterProgram& program);
  // Runs `count` commands from index 0. False when the budget ran out.
  bool RunCommands(FilterCommand* commands, uint32_t count);
  // Copies bytes to a machine address; only what fits below 0x40000.
  void SetMemory(uint32_t position, const uint8_t* bytes, uint32_t length);

  // The next native command places this output (made by a pure run
  // elsewhere, standard_filters.h) instead of running its filter; null runs
  // it. Everything else of the run is as usual.
  void SetPreparedOutput(const uint8_t* output) { preparedOutput_ = output; }

  // Interpreted programs draw on one credit, earned by the bytes the decoder
  // actually puts out: every run, chained runs over one block included,
  // spends from it. So a stream's whole filter work stays within a small
  // multiple of its output (plus a start credit), whatever its records say.
  void EarnCredit(uint64_t outputBytes) {
    credit_ += outputBytes * creditPerByte_;
    if (credit_ > kMaxCredit) credit_ = kMaxCredit;
  }
  // Interpreted commands run so far, all runs together.
  uint64_t CommandsRun() const { return commandsRun_; }

  // Machine state, for the native filters and for tests.
  uint32_t R[8] = {};
  uint32_t Flags = 0;
  // Commands one run may take. Only the fuzz target lowers it, to keep
  // endless programs cheap; the format's value is kFilterCommandBudget.
  int32_t CommandBudget = DefaultLimits().commandsPerRun;

 private:
  static Limits& DefaultLimits() {
    static Limits limits;
    return limits;
  }

  // Credit of interpreted commands across runs (see EarnCredit).
  static constexpr uint64_t kMaxCredit = 1000000000;

  uint8_t* memory_ = nullptr;
  const uint8_t* preparedOutput_ = nullptr;
  int32_t budgetLeft_ = 0;
  uint64_t creditPerByte_ = DefaultLimits().creditPerByte;
  uint64_t credit_ = DefaultLimits().startCredit;
  uint64_t commandsRun_ = 0;
};

}  // namespace kez
