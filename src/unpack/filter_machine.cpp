// The filter machine: program parsing and the interpreter.
//
// Safety: every address a program can form is masked to 0x3FFFF before use,
// and the allocation has 4 spare bytes, so 32-bit accesses never leave it.
// The code reader returns zero bits past the end of the program bytes instead
// of reading beyond them. Command indexes are checked against the count
// before every transfer, and falling off the end of the array ends the run.
#include "unpack/filter_machine.h"

#include <cstring>

#include "support/memory.h"
#include "unpack/standard_filters.h"

namespace kez {

namespace {

// Indexed by opcode number, so the row order must follow the enumerators. The parser takes operand
// counts and the byte-mode bit from here; one wrong row would shift every bit read after that
// opcode.
constexpr FilterOpcodeInfo kOpcodeInfo[] = {
    {2, true, false},   // 0 mov
    {2, true, false},   // 1 cmp
    {2, true, false},   // 2 add
    {2, true, false},   // 3 sub
    {1, false, true},   // 4 jz
    {1, false, true},   // 5 jnz
    {1, true, false},   // 6 inc
    {1, true, false},   // 7 dec
    {1, false, true},   // 8 jmp
    {2, true, false},   // 9 xor
    {2, true, false},   // 10 and
    {2, true, false},   // 11 or
    {2, true, false},   // 12 test
    {1, false, true},   // 13 js
    {1, false, true},   // 14 jns
    {1, false, true},   // 15 jb
    {1, false, true},   // 16 jbe
    {1, false, true},   // 17 ja
    {1, false, true},   // 18 jae
    {1, false, false},  // 19 push
    {1, false, false},  // 20 pop
    {1, false, true},   // 21 call
    {0, false, false},  // 22 ret
    {1, true, false},   // 23 not
    {2, true, false},   // 24 shl
    {2, true, false},   // 25 shr
    {2, true, false},   // 26 sar
    {1, true, false},   // 27 neg
    {0, false, false},  // 28 pusha
    {0, false, false},  // 29 popa
    {0, false, false},  // 30 pushf
    {0, false, false},  // 31 popf
    {2, false, false},  // 32 movzx
    {2, false, false},  // 33 movsx
    {2, true, false},   // 34 xchg
    {2, true, false},   // 35 mul
    {2, true, false},   // 36 div
    {2, true, false},   // 37 adc
    {2, true, false},   // 38 sbb
    {0, false, false},  // 39 nop
    {0, false, false},  // 40 standard filter (internal)
};
static_assert(sizeof(kOpcodeInfo) / sizeof(kOpcodeInfo[0]) == OpStandard + 1,
              "one entry per opcode");

// MSB-first bit reader over the program bytes. Past the end it yields zero
// bits, so a truncated program cannot make it read outside its buffer.
class CodeReader {
 public:
  CodeReader(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}

  // Three bytes give 24 bits, and the shift drops those already consumed: with bit_ = 3 it is 5,
  // leaving the 16 bits after the first three. The position does not move.
  uint32_t Peek16() const {
    uint32_t v = uint32_t(ByteAt(pos_)) << 16 | uint32_t(ByteAt(pos_ + 1)) << 8 | ByteAt(pos_ + 2);
    return (v >> (8 - bit_)) & 0xFFFF;
  }
  void Skip(uint32_t n) {
    bit_ += n;
    pos_ += bit_ >> 3;
    bit_ &= 7;
  }
  uint32_t Read(uint32_t n) {
    uint32_t v = Peek16() >> (16 - n);
    Skip(n);
    return v;
  }
  // A two-bit tag selects the width: 00 gives 4 bits, 01 gives 8, 10 gives 16 and 11 gives 32.
  uint32_t ReadNumber() {
    uint32_t v = Peek16();
    switch (v & 0xC000) {
      case 0:
        Skip(6);
        return (v >> 10) & 0xF;
      case 0x4000:
        // An 8-bit value with a zero upper half would fit the 4-bit form, so that pattern marks a
        // small negative number instead: 01 0000 11111100 yields 0xFFFFFFFC, or -4, in 14 bits.
        if ((v & 0x3C00) == 0) {
          Skip(14);
          return 0xFFFFFF00u | ((v >> 2) & 0xFF);
        }
        Skip(10);
        return (v >> 6) & 0xFF;
      case 0x8000:
        Skip(2);
        return Read(16);
      default: {
        Skip(2);
        uint32_t high = Read(16);
        return high << 16 | Read(16);
      }
    }
  }
  // Counts whole consumed bytes, so spare bits in the last byte still count as unread, and the
  // parse loop may turn them, padded with zeros, into a further command.
  uint64_t Position() const { return pos_; }

 private:
  uint8_t ByteAt(uint64_t i) const { return i < length_ ? data_[i] : 0; }

  const uint8_t* data_;
  uint32_t length_;
  uint64_t pos_ = 0;  // byte holding the next bit
  uint32_t bit_ = 0;  // bits of that byte already consumed
};

void ReadOperand(CodeReader& reader, bool byteMode, FilterOperand& op) {
  uint32_t v = reader.Peek16();
  if (v & 0x8000) {  // 1 rrr
    op.kind = OperandKind::Register;
    op.value = (v >> 12) & 7;
    reader.Skip(4);
  } else if ((v & 0x4000) == 0) {  // 00: immediate
    op.kind = OperandKind::Immediate;
    if (byteMode) {
      op.value = (v >> 6) & 0xFF;
      reader.Skip(10);
    } else {
      reader.Skip(2);
      op.value = reader.ReadNumber();
    }
  } else {  // 01: memory
    op.kind = OperandKind::Memory;
    if ((v & 0x2000) == 0) {  // 01 0 rrr: [R]
      op.hasBase = true;
      op.value = (v >> 10) & 7;
      op.displacement = 0;
      reader.Skip(6);
    } else if ((v & 0x1000) == 0) {  // 01 10 rrr: [R + displacement]
      op.hasBase = true;
      op.value = (v >> 9) & 7;
      reader.Skip(7);
      op.displacement = reader.ReadNumber();
    } else {  // 01 11: [displacement]
      op.hasBase = false;
      op.value = 0;
      reader.Skip(4);
      op.displacement = reader.ReadNumber();
    }
  }
}

// Short immediate jump operands are relative to the command's own index.
uint32_t RecodeJumpTarget(uint32_t v, uint32_t index) {
  // From 256 on, v is an absolute index plus 256. Below that it is an offset: 0..7 stand for
  // themselves, 8..15 for -8..-1, 16..135 for 8..127 and 136..255 for -128..-9. Command 5 with v =
  // 10 gives 5 + 10 - 16 = -1, which wraps to a huge index and ends the run if the jump is taken.
  if (v >= 256) return v - 256;
  if (v >= 136) return index + v - 264;
  if (v >= 16) return index + v - 8;
  if (v >= 8) return index + v - 16;
  return index + v;
}

// Where an operand's value lives during one command: a 32-bit word (register
// or value field) or 4 bytes of machine memory.
struct Slot {
  uint32_t* word;
  uint8_t* bytes;

  uint32_t Get(bool byteMode) const {
    if (word) return byteMode ? (*word & 0xFF) : *word;
    return byteMode ? bytes[0] : LoadLe32(bytes);
  }
  // A byte write to a word keeps its upper 24 bits: storing 0xFF over 0x12345678 gives 0x123456FF.
  void Set(bool byteMode, uint32_t v) const {
    if (word) {
      *word = byteMode ? ((*word & ~0xFFu) | (v & 0xFF)) : v;
    } else if (byteMode) {
      bytes[0] = uint8_t(v);
    } else {
      StoreLe32(bytes, v);
    }
  }
};

// The result never carries a borrow or overflow, so assigning it alone to Flags clears the carry;
// callers that need one OR it in.
inline uint32_t ZeroOrSign(uint32_t r) { return r == 0 ? kFlagZero : (r & kFlagSign); }

}  // namespace

const FilterOpcodeInfo& OpcodeInfo(uint32_t opcode) {
  return kOpcodeInfo[opcode <= OpStandard ? opcode : OpNop];
}

FilterMachine::~FilterMachine() {
  if (memory_) HeapFree(memory_);
}

void FilterMachine::AllocateMemory() {
  if (memory_) return;
  memory_ = static_cast<uint8_t*>(HeapAllocate(kFilterMemoryAllocation));
  // Cleared once so that an output block a program never wrote cannot carry
  // stale heap contents of this process into a file.
  memset(memory_, 0, kFilterMemoryAllocation);
}

void FilterMachine::SetMemory(uint32_t position, const uint8_t* bytes, uint32_t length) {
  AllocateMemory();
  if (position >= kFilterMemorySize || bytes == memory_ + position) return;
  uint32_t room = kFilterMemorySize - position;
  if (length > room) length = room;
  // The source may itself lie in machine memory, as FilteredData does, and overlap the
  // destination, which memcpy does not allow.
  if (length > 0) memmove(memory_ + position, bytes, length);
}

void FilterMachine::PrepareProgram(const uint8_t* code, uint32_t length, FilterProgram& program) {
  program.Commands.Clear();
  program.StaticData.Clear();
  program.SharedCommands = nullptr;
  program.CommandCount = 0;

  // The first byte must equal the XOR of all the others: 06 02 04 passes because 2 ^ 4 = 6.
  uint8_t check = 0;
  for (uint32_t i = 1; i < length; i++) check ^= code[i];

  if (length > 0 && check == code[0]) {
    StandardFilter standard = IdentifyStandardFilter(code, length);
    if (standard != StandardNone) {
      FilterCommand command;
      command.opcode = OpStandard;
      command.first.kind = OperandKind::Immediate;
      command.first.value = standard;
      program.Commands.Push(command);
    } else {
      CodeReader reader(code, length);
      reader.Skip(8);
      if (reader.Read(1)) {
        // The count is stored less one. The position test stops the loop at the end of the code,
        // so a huge count cannot grow the array past the program's length.
        uint32_t wanted = reader.ReadNumber() + 1;
        for (uint32_t i = 0; i < wanted && reader.Position() < length; i++)
          program.StaticData.Push(uint8_t(reader.Read(8)));
      }
      while (reader.Position() < length) {
        FilterCommand command;
        uint32_t v = reader.Peek16();
        // Opcodes 0..7 take four bits with a leading 0; the others take six, where 32..63 less 24
        // gives 8..39. A program therefore cannot encode OpStandard (40) itself.
        if ((v & 0x8000) == 0) {
          command.opcode = v >> 12;
          reader.Skip(4);
        } else {
          command.opcode = (v >> 10) - 24;
          reader.Skip(6);
        }
        const FilterOpcodeInfo& info = OpcodeInfo(command.opcode);
        if (info.byteMode) command.byteMode = reader.Read(1) != 0;
        if (info.operandCount >= 1) ReadOperand(reader, command.byteMode, command.first);
        if (info.operandCount >= 2) ReadOperand(reader, command.byteMode, command.second);
        // Only immediates are recoded; register and memory operands supply an absolute index at
        // run time. The count equals this command's own index because its push comes afterwards.
        if (info.operandCount == 1 && info.jumpOrCall && command.first.kind == OperandKind::Immediate)
          command.first.value = RecodeJumpTarget(command.first.value, uint32_t(program.Commands.Count()));
        program.Commands.Push(command);
      }
    }
  }
  // Added on every path, so CommandCount is at least 1 even for an empty or rejected program.
  program.Commands.Push(FilterCommand{});  // return
  program.CommandCount = uint32_t(program.Commands.Count());
}

bool FilterMachine::RunCommands(FilterCommand* commands, uint32_t count) {
  if (!commands || count == 0) return true;
  AllocateMemory();
  uint8_t* const mem = memory_;
  budgetLeft_ = CommandBudget;
  int32_t& budget = budgetLeft_;
  uint32_t ip = 0;

  // Operands are taken by reference: a write to an immediate changes the command itself, and the
  // new value stays for later passes and runs.
  auto resolve = [&](FilterOperand& op) -> Slot {
    switch (op.kind) {
      case OperandKind::Register:
        return {&R[op.value & 7], nullptr};
      case OperandKind::Memory: {
        uint32_t base = op.hasBase ? R[op.value & 7] : 0;
        return {nullptr, mem + ((base + op.displacement) & kFilterMemoryMask)};
      }
      default:
        return {&op.value, nullptr};
    }
  };
  auto stack = [&](uint32_t sp) { return mem + (sp & kFilterMemoryMask); };

  for (;;) {
    FilterCommand& cmd = commands[ip];
    // Memory addresses are fixed before the command acts, so a base register it changes does not
    // move its operand. Register slots are pointers and read the live value.
    const Slot a = resolve(cmd.first);
    const Slot b = resolve(cmd.second);
    const bool bm = cmd.byteMode;
    bool jump = false;
    uint32_t target = 0;

    switch (cmd.opcode) {
      case OpMov:
        a.Set(bm, b.Get(bm));
        break;
      case OpCmp: {
        uint32_t x = a.Get(bm);
        // The subtraction borrowed exactly when the result exceeds x: 3 - 5 = 0xFFFFFFFE > 3. Byte
        // operands arrive zero-extended and the difference stays unmasked, so the same test serves
        // both modes.
        uint32_t r = x - b.Get(bm);
        Flags = r == 0 ? kFlagZero : (r > x ? kFlagCarry : 0) | (r & kFlagSign);
        break;
      }
      case OpAdd: {
        uint32_t x = a.Get(bm);
        uint32_t r = x + b.Get(bm);
        // Two zero-extended bytes cannot wrap a 32-bit sum, so it is cut to eight bits before the
        // carry test: 0xF0 + 0x20 = 0x110 becomes 0x10, below 0xF0, hence carry.
        if (bm) {
          r &= 0xFF;
          Flags = (r < x ? kFlagCarry : 0) | (r == 0 ? kFlagZero : ((r & 0x80) ? kFlagSign : 0));
        } else {
          Flags = (r < x ? kFlagCarry : 0) | ZeroOrSign(r);
        }
        a.Set(bm, r);
        break;
      }
      case OpSub: {
        uint32_t x = a.Get(bm);
        uint32_t r = x - b.Get(bm);
        Flags = r == 0 ? kFlagZero : (r > x ? kFlagCarry : 0) | (r & kFlagSign);
        a.Set(bm, r);
        break;
      }
      case OpJz:
        jump = (Flags & kFlagZero) != 0;
        break;
      case OpJnz:
        jump = (Flags & kFlagZero) == 0;
        break;
      case OpInc: {
        uint32_t r = a.Get(bm) + 1;
        if (bm) r &= 0xFF;
        a.Set(bm, r);
        Flags = ZeroOrSign(r);
        break;
      }
      case OpDec: {
        uint32_t r = a.Get(bm) - 1;
        a.Set(bm, r);
        Flags = ZeroOrSign(r);
        break;
      }
      case OpJmp:
        jump = true;
        break;
      case OpXor: {
        uint32_t r = a.Get(bm) ^ b.Get(bm);
        a.Set(bm, r);
        Flags = ZeroOrSign(r);
        break;
      }
      case OpAnd: {
        uint32_t r = a.Get(bm) & b.Get(bm);
        a.Set(bm, r);
        Flags = ZeroOrSign(r);
        break;
      }
      case OpOr: {
        uint32_t r = a.Get(bm) | b.Get(bm);
        a.Set(bm, r);
        Flags = ZeroOrSign(r);
        break;
      }
      case OpTest:
        Flags = ZeroOrSign(a.Get(bm) & b.Get(bm));
        break;
      case OpJs:
        jump = (Flags & kFlagSign) != 0;
        break;
      case OpJns:
        jump = (Flags & kFlagSign) == 0;
        break;
      case OpJb:
        // After a cmp, carry means unsigned less: for 3 and 5, jb and jbe jump while ja and jae do
        // not.
        jump = (Flags & kFlagCarry) != 0;
        break;
      case OpJbe:
        jump = (Flags & (kFlagCarry | kFlagZero)) != 0;
        break;
      case OpJa:
        jump = (Flags & (kFlagCarry | kFlagZero)) == 0;
        break;
      case OpJae:
        jump = (Flags & kFlagCarry) == 0;
        break;
      case OpPush:
        R[7] -= 4;
        // R[7] has already moved when the operand is read, so pushing R[7] itself stores the
        // lowered value.
        StoreLe32(stack(R[7]), a.Get(false));
        break;
      case OpPop:
        a.Set(false, LoadLe32(stack(R[7])));
        R[7] += 4;
        break;
      case OpCall:
        R[7] -= 4;
        // Return addresses are command indexes, not byte addresses. Call and ret leave through
        // continue, past the shared tail, and so must charge the budget themselves.
        StoreLe32(stack(R[7]), ip + 1);
        target = a.Get(false);
        if (target >= count) return true;
        if (--budget <= 0) return false;
        ip = target;
        continue;
      case OpRet: {
        // A stack pointer past the memory, or a popped index outside the array, is how a program
        // finishes normally.
        if (R[7] >= kFilterMemorySize) return true;
        target = LoadLe32(stack(R[7]));
        if (target >= count) return true;
        R[7] += 4;
        if (--budget <= 0) return false;
        ip = target;
        continue;
      }
      case OpNot:
        a.Set(bm, ~a.Get(bm));
        break;
      case OpShl: {
        uint32_t x = a.Get(bm), y = b.Get(bm);
        uint32_t r = x << (y & 31);
        // The carry is the last bit shifted out: 0x80000001 by 1 gives 2 with carry. A count of 0
        // turns y - 1 into 31, so bit 0 of x becomes the carry.
        uint32_t carry = ((x << ((y - 1) & 31)) & 0x80000000u) ? kFlagCarry : 0;
        Flags = carry | ZeroOrSign(r);
        a.Set(bm, r);
        break;
      }
      case OpShr: {
        uint32_t x = a.Get(bm), y = b.Get(bm);
        uint32_t r = x >> (y & 31);
        // kFlagCarry serves here as the mask for bit 0, and adc adds it as a number; both need it
        // to be 1. So 5 >> 1 gives 2 with carry.
        Flags = ((x >> ((y - 1) & 31)) & kFlagCarry) | ZeroOrSign(r);
        a.Set(bm, r);
        break;
      }
      case OpSar: {
        uint32_t x = a.Get(bm), y = b.Get(bm);
        uint32_t r = uint32_t(int32_t(x) >> (y & 31));
        Flags = ((x >> ((y - 1) & 31)) & kFlagCarry) | ZeroOrSign(r);
        a.Set(bm, r);
        break;
      }
      case OpNeg: {
        uint32_t r = 0u - a.Get(bm);
        Flags = r == 0 ? kFlagZero : kFlagCarry | (r & kFlagSign);
        a.Set(bm, r);
        break;
      }
      case OpPusha: {
        // A copy is moved so that R[7] is saved with its old value: from 0x1000, R[0] goes to
        // 0xFFC and R[7] to 0xFE0.
        uint32_t sp = R[7];
        for (int i = 0; i < 8; i++) {
          sp -= 4;
          StoreLe32(stack(sp), R[i]);
        }
        R[7] -= 32;
        break;
      }
      case OpPopa: {
        uint32_t sp = R[7];
        // The first word read is the R[7] that pusha saved, from before its push, so no adjustment
        // follows. It overwrites R[7], hence the separate sp.
        for (int i = 0; i < 8; i++, sp += 4) R[7 - i] = LoadLe32(stack(sp));
        break;
      }
      case OpPushf:
        R[7] -= 4;
        StoreLe32(stack(R[7]), Flags);
        break;
      case OpPopf:
        Flags = LoadLe32(stack(R[7]));
        R[7] += 4;
        break;
      case OpMovzx:
        a.Set(false, b.Get(true));
        break;
      case OpMovsx:
        a.Set(false, uint32_t(int32_t(int8_t(uint8_t(b.Get(true))))));
        break;
      case OpXchg: {
        uint32_t x = a.Get(bm);
        a.Set(bm, b.Get(bm));
        b.Set(bm, x);
        break;
      }
      case OpMul:
        a.Set(bm, a.Get(bm) * b.Get(bm));
        break;
      case OpDiv: {
        uint32_t y = b.Get(bm);
        if (y != 0) a.Set(bm, a.Get(bm) / y);
        break;
      }
      case OpAdc: {
        uint32_t x = a.Get(bm);
        uint32_t carryIn = Flags & kFlagCarry;
        uint32_t r = x + b.Get(bm) + carryIn;
        if (bm) r &= 0xFF;
        // The equality test catches a full wrap: 5 + 0xFFFFFFFF + 1 is 5 again, which r < x alone
        // would miss.
        Flags = ((r < x || (r == x && carryIn)) ? kFlagCarry : 0) | ZeroOrSign(r);
        a.Set(bm, r);
        break;
      }
      case OpSbb: {
        uint32_t x = a.Get(bm);
        uint32_t carryIn = Flags & kFlagCarry;
        uint32_t r = x - b.Get(bm) - carryIn;
        if (bm) r &= 0xFF;
        Flags = ((r > x || (r == x && carryIn)) ? kFlagCarry : 0) | ZeroOrSign(r);
        a.Set(bm, r);
        break;
      }
      case OpStandard:
        if (preparedOutput_) {
          PlaceStandardFilterOutput(cmd.first.value, mem, R, preparedOutput_);
        } else {
          RunStandardFilter(cmd.first.value, mem, R);
        }
        break;
      default:  // nop, and anything a hand-built array may hold
        break;
    }

    if (jump) {
      target = a.Get(false);
      if (target >= count) return true;
      if (--budget <= 0) return false;
      ip = target;
    } else {
      // Not tested here: without a transfer the index only rises, so at most `count` commands pass
      // before the next test or the end. The budget may thus fall below zero.
      --budget;
      if (++ip >= count) return true;
    }
  }
}

void FilterMachine::ExecuteProgram(FilterProgram& program) {
  AllocateMemory();
  uint8_t* const global = memory_ + kFilterGlobalAddress;
  for (int i = 0; i < 7; i++) R[i] = program.InitRegisters[i];

  size_t globalSize = program.GlobalData.Count();
  if (globalSize > kFilterGlobalSize) globalSize = kFilterGlobalSize;
  if (globalSize > 0) memcpy(global, program.GlobalData.Data(), globalSize);
  size_t staticSize = program.StaticData.Count();
  // Static data follows the global data and gets only the room that is left in the area.
  if (staticSize > kFilterGlobalSize - globalSize) staticSize = kFilterGlobalSize - globalSize;
  if (staticSize > 0) memcpy(global + globalSize, program.StaticData.Data(), staticSize);

  R[7] = kFilterStackTop;
  Flags = 0;

  FilterCommand* commands = program.ActiveCommands();
  // A real program needs a few commands per byte and never notices the
  // credit; endless ones stop when it is spent (see EarnCredit).
  int32_t fullBudget = CommandBudget;
  // A spent credit still gives a budget of 1: straight-line commands run, a native filter among
  // them, but the first transfer to a valid index stops the program.
  if (static_cast<uint64_t>(CommandBudget) > credit_) CommandBudget = static_cast<int32_t>(credit_ > 0 ? credit_ : 1);
  bool finished = RunCommands(commands, program.CommandCount);
  uint64_t used = static_cast<uint64_t>(CommandBudget - budgetLeft_);
  CommandBudget = fullBudget;
  // Stops at zero: straight-line commands can take the use past the credit, and the unsigned
  // subtraction would wrap.
  credit_ -= used < credit_ ? used : credit_;
  commandsRun_ += used;
  // A borrowed array belongs to the parent entry, so every program that shares it is disabled too.
  // The output below is still set from whatever the run left in memory.
  if (!finished && commands) {
    // Out of budget: the program does nothing from now on.
    commands[0] = FilterCommand{};
  }

  uint32_t size = LoadLe32(global + kGlobalBlockLength) & kFilterMemoryMask;
  uint32_t start = LoadLe32(global + kGlobalBlockStart) & kFilterMemoryMask;
  // Both masked values are below 0x40000, so the sum cannot wrap. A block touching the very end
  // also becomes empty: 0x3FFF0 + 0x10 = 0x40000.
  if (start + size >= kFilterMemorySize) start = size = 0;
  program.FilteredData = memory_ + start;
  program.FilteredDataSize = size;

  program.GlobalData.Clear();
  // Counts only the bytes behind the fixed fields, though the copy takes both. With 0, GlobalData
  // stays empty, fixed fields included.
  uint32_t keep = LoadLe32(global + kGlobalKeepSize);
  if (keep > kFilterMaxUserGlobal) keep = kFilterMaxUserGlobal;
  if (keep > 0) {
    program.GlobalData.Grow(keep + kFilterFixedGlobalSize);
    memcpy(program.GlobalData.Data(), global, keep + kFilterFixedGlobalSize);
  }
}

}  // namespace kez
