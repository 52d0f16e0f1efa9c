// Filter bookkeeping of the LZ decoder: filter records from the LZ bit stream
// and the PPM byte stream, the filter table with its prepared programs, the
// list of filters waiting for their block, and the flush that runs them.
//
// A table entry (one per filter number) owns the parsed program and, between
// runs, the persistent part of its global data. A pending entry belongs to one
// record: block position and length, registers and global data; it runs the
// table entry's commands when a flush reaches its block.
#include <cstring>
#include <new>

#include "support/memory.h"
#include "unpack/lz_decoder.h"
#include "unpack/standard_filters.h"

namespace kez {

namespace {

FilterInstance* NewFilter() {
  void* block = HeapAllocate(sizeof(FilterInstance));
  return new (block) FilterInstance();
}

// Resizes a byte array to exactly `count` elements (new bytes undefined).
void ResizeBytes(GrowableArray<uint8_t>& bytes, size_t count) {
  if (bytes.Count() < count) {
    bytes.Grow(count - bytes.Count());
  } else {
    bytes.Shrink(count);
  }
}

// Largest program the record reader can deliver: a byte is read only while
// its position plus 3 stays below the buffer size.
constexpr uint32_t kMaxProgramBytes = kInputBufferSize;

}  // namespace

uint32_t LzDecoder::PendingFilterCount() const {
  uint32_t n = 0;
  for (size_t i = 0; i < pendingFilters_.Count(); ++i) n += pendingFilters_[i] != nullptr;
  return n;
}

void LzDecoder::FreeFilter(FilterInstance* f) {
  if (!f) return;
  f->~FilterInstance();
  HeapFree(f);
}

void LzDecoder::DiscardFilters() {
  for (size_t i = 0; i < filterTable_.Count(); ++i) FreeFilter(filterTable_[i]);
  filterTable_.Clear();
  for (size_t i = 0; i < pendingFilters_.Count(); ++i) FreeFilter(pendingFilters_[i]);
  pendingFilters_.Clear();
  oldFilterLengths_.Clear();
  lastFilterNumber_ = 0;
}

// --- records --------------------------------------------------------------

bool LzDecoder::ReadLzFilterRecord() {
  BitReader& r = reader_;
  uint32_t first = r.ReadBits(8);
  uint32_t length = (first & 7) + 1;
  if (length == 7) {
    length = r.ReadBits(8) + 7;
  } else if (length == 8) {
    length = r.ReadBits(16);
  }
  uint8_t* body = recordReader_.InputBuffer;
  for (uint32_t i = 0; i < length; ++i) {
    // With the last byte only, a failed refill still leaves it readable.
    if (r.ReadPos >= dataEnd_ - 1 && !RefillInput() && i < length - 1) return false;
    uint32_t byte = r.ReadBits(8);
    if (i < uint32_t(kInputBufferSize)) body[i] = static_cast<uint8_t>(byte);
  }
  return AddFilter(first, length);
}

bool LzDecoder::ReadPpmFilterRecord() {
  int first = ppm_.DecodePpmByte();
  if (first < 0) return false;
  uint32_t length = (static_cast<uint32_t>(first) & 7) + 1;
  if (length == 7) {
    int b = ppm_.DecodePpmByte();
    if (b < 0) return false;
    length = static_cast<uint32_t>(b) + 7;
  } else if (length == 8) {
    int high = ppm_.DecodePpmByte();
    if (high < 0) return false;
    int low = ppm_.DecodePpmByte();
    if (low < 0) return false;
    length = static_cast<uint32_t>(high) * 256 + static_cast<uint32_t>(low);
  }
  uint8_t* body = recordReader_.InputBuffer;
  for (uint32_t i = 0; i < length; ++i) {
    int b = ppm_.DecodePpmByte();
    if (b < 0) return false;
    if (i < uint32_t(kInputBufferSize)) body[i] = static_cast<uint8_t>(b);
  }
  return AddFilter(static_cast<uint32_t>(first), length);
}

bool LzDecoder::AddFilter(uint32_t first, uint32_t length) {
  // The body is in the record reader; whatever it reads past the body is zero.
  BitReader& r = recordReader_;
  uint32_t stored = length < uint32_t(kInputBufferSize) ? length : uint32_t(kInputBufferSize);
  std::memset(r.InputBuffer + stored, 0, kInputBufferAllocation - stored);
  r.Rewind();

  machine_.AllocateMemory();

  uint32_t number;
  if (first & 0x80) {
    uint32_t n = r.ReadNumber();
    if (n == 0) {
      DiscardFilters();
      number = 0;
    } else {
      number = n - 1;
    }
  } else {
    number = lastFilterNumber_;
  }
  if (number > filterTable_.Count() || number > oldFilterLengths_.Count()) return false;
  lastFilterNumber_ = number;
  bool isNew = number == filterTable_.Count();
  if (isNew && number > kMaxFilterNumber) return false;

  // Queue slot: live entries move down over empty ones, order kept.
  size_t slots = pendingFilters_.Count();
  size_t live = 0;
  for (size_t i = 0; i < slots; ++i) {
    if (pendingFilters_[i]) pendingFilters_[live++] = pendingFilters_[i];
  }
  for (size_t i = live; i < slots; ++i) pendingFilters_[i] = nullptr;
  if (live >= kMaxPendingFilters) return false;
  if (live == slots) pendingFilters_.Push(nullptr);

  FilterInstance* parent;
  FilterInstance* f = NewFilter();
  if (isNew) {
    parent = NewFilter();
    filterTable_.Push(parent);
    oldFilterLengths_.Push(0);
    f->ParentFilter = static_cast<uint32_t>(filterTable_.Count() - 1);
    parent->ExecCount = 0;
  } else {
    parent = filterTable_[number];
    f->ParentFilter = number;
    ++parent->ExecCount;
  }
  size_t slot = live;
  pendingFilters_[slot] = f;
  f->ExecCount = parent->ExecCount;
  // A record rejected from here on leaves no half-made entry in the queue.
  auto reject = [&]() {
    FreeFilter(f);
    pendingFilters_[slot] = nullptr;
    return false;
  };

  uint32_t start = r.ReadNumber();
  if (first & 0x40) start += 258;
  f->BlockStart = (windowPos_ + start) & kWindowMask;
  f->BlockLength = (first & 0x20) ? r.ReadNumber() : oldFilterLengths_[number];
  f->NextWindow =
      flushedPos_ != windowPos_ && start >= ((flushedPos_ - windowPos_) & kWindowMask);
  oldFilterLengths_[number] = f->BlockLength;

  uint32_t* regs = f->Program.InitRegisters;
  std::memset(regs, 0, sizeof(f->Program.InitRegisters));
  regs[3] = kFilterGlobalAddress;
  regs[4] = f->BlockLength;
  regs[5] = f->ExecCount;
  if (first & 0x10) {
    uint32_t present = r.ReadBits(7);
    for (uint32_t i = 0; i < 7; ++i) {
      if (present & (1u << i)) regs[i] = r.ReadNumber();
    }
  }

  if (isNew) {
    uint32_t size = r.ReadNumber();
    if (size == 0 || size >= 0x10000) return reject();
    if (!programBytes_) programBytes_.Allocate(kMaxProgramBytes);
    for (uint32_t i = 0; i < size; ++i) {
      if (r.ReadPos + 3 >= kInputBufferSize || i >= kMaxProgramBytes) return reject();
      programBytes_[i] = static_cast<uint8_t>(r.ReadBits(8));
    }
    machine_.PrepareProgram(programBytes_.Data(), size, parent->Program);
  }
  f->Program.BorrowCommands(parent->Program);

  GrowableArray<uint8_t>& global = f->Program.GlobalData;
  global.Clear();
  global.Grow(kFilterFixedGlobalSize);
  uint8_t* g = global.Data();
  std::memset(g, 0, kFilterFixedGlobalSize);
  for (uint32_t i = 0; i < 7; ++i) StoreLe32(g + kGlobalInitRegisters + 4 * i, regs[i]);
  StoreLe32(g + kGlobalBlockLength, f->BlockLength);
  StoreLe32(g + kGlobalExecCount, f->ExecCount);

  if (first & 0x08) {
    if (r.ReadPos + 3 >= kInputBufferSize) return reject();
    uint32_t size = r.ReadNumber();
    if (size > kFilterMaxUserGlobal) return reject();
    global.Grow(size);
    g = global.Data();
    for (uint32_t i = 0; i < size; ++i) {
      if (r.ReadPos + 3 >= kInputBufferSize) return reject();
      g[kFilterFixedGlobalSize + i] = static_cast<uint8_t>(r.ReadBits(8));
    }
  }
  return true;
}

// --- running --------------------------------------------------------------

void LzDecoder::RunFilter(FilterProgram& program) {
  if (program.GlobalData.Count() == 0) return;
  uint64_t written = static_cast<uint64_t>(WrittenSize);
  program.InitRegisters[6] = static_cast<uint32_t>(written);
  SetGlobalField(program.GlobalData, kGlobalWrittenLow, static_cast<uint32_t>(written));
  SetGlobalField(program.GlobalData, kGlobalWrittenHigh, static_cast<uint32_t>(written >> 32));
  machine_.ExecuteProgram(program);
}

void LzDecoder::RunPendingFilter(FilterInstance& f) {
  FilterProgram& parent = filterTable_[f.ParentFilter]->Program;
  FilterProgram& program = f.Program;
  // The table entry's static data cannot change while the entry is pending
  // (only a new table entry gets a program), so it is copied here, once per
  // run, rather than held by every pending record.
  size_t staticSize = parent.StaticData.Count();
  program.StaticData.Clear();
  if (staticSize > 0 && staticSize < kFilterGlobalSize) {
    program.StaticData.Grow(staticSize);
    std::memcpy(program.StaticData.Data(), parent.StaticData.Data(), staticSize);
  }
  // Persistent global data of earlier runs of this filter number.
  size_t parentGlobal = parent.GlobalData.Count();
  if (parentGlobal > kFilterFixedGlobalSize) {
    ResizeBytes(program.GlobalData, parentGlobal);
    std::memcpy(program.GlobalData.Data() + kFilterFixedGlobalSize,
                parent.GlobalData.Data() + kFilterFixedGlobalSize,
                parentGlobal - kFilterFixedGlobalSize);
  }
  RunFilter(program);
  size_t kept = program.GlobalData.Count();
  if (kept > kFilterFixedGlobalSize) {
    if (parent.GlobalData.Count() < kept) ResizeBytes(parent.GlobalData, kept);
    std::memcpy(parent.GlobalData.Data() + kFilterFixedGlobalSize,
                program.GlobalData.Data() + kFilterFixedGlobalSize, kept - kFilterFixedGlobalSize);
  } else {
    parent.GlobalData.Clear();
  }
}

void LzDecoder::WriteFilterOutput(const uint8_t* bytes, uint32_t size) {
  // Counted in full like the format says, but never written past the size the
  // caller asked for: the output of an item cannot outgrow its header.
  if (size > 0 && WrittenSize < TargetSize) {
    int64_t left = TargetSize - WrittenSize;
    uint32_t n = left < int64_t{size} ? static_cast<uint32_t>(left) : size;
    pipe_.WriteUnpacked(bytes, n);
    machine_.EarnCredit(n);
  }
  WrittenSize += size;
}

// --- filters on the runner -------------------------------------------------

void LzDecoder::StartFilterJobs() {
  // The walk of FlushWindow over what is in the window now: every block
  // before the next one is complete and handed over, so everything output
  // before it is as long as it is in the window.
  uint32_t border = flushedPos_;
  uint32_t avail = (windowPos_ - border) & kWindowMask;
  int64_t written = WrittenSize;
  for (size_t i = 0; i < pendingFilters_.Count(); ++i) {
    FilterInstance* f = pendingFilters_[i];
    if (!f) continue;
    if (f->NextWindow) return;
    uint32_t start = f->BlockStart;
    uint32_t length = f->BlockLength;
    uint32_t gap = (start - border) & kWindowMask;
    if (gap >= avail || length > avail - gap) return;  // not complete yet
    written += gap;
    if (f->Job == 0) {
      const FilterProgram& parent = filterTable_[f->ParentFilter]->Program;
      // A native program (its command and the return) with no data of its
      // own, run with the registers it will have.
      if (parent.SharedCommands || parent.CommandCount != 2 || parent.Commands.Count() != 2 ||
          parent.Commands[0].opcode != OpStandard || parent.GlobalData.Count() > kFilterFixedGlobalSize ||
          parent.StaticData.Count() != 0 || f->Program.GlobalData.Count() != kFilterFixedGlobalSize) {
        return;
      }
      FilterJob job;
      std::memcpy(job.registers, f->Program.InitRegisters, sizeof(job.registers));
      job.registers[6] = static_cast<uint32_t>(written);
      job.filter = parent.Commands[0].first.value;
      if (length == 0 || job.registers[4] != length || !StandardFilterIsPure(job.filter, job.registers)) return;
      // Only the audio filter: the others (since its vector kernels the image
      // filter too) cost less than the copies to and from the other thread
      // and the decoding they slow down beside them. They run at the flush,
      // and being pure their output is as long as their block, so the walk
      // goes on past them.
      if (job.filter != StandardAudio) {
        written += length;
        border = (start + length) & kWindowMask;
        avail -= gap + length;
        continue;
      }
      if (kWindowSize - jobOutputUsed_ < length) return;
      // Ordinary pages: the buffer is written and read once per window, and a
      // large page's first touch may wait for the system to make one.
      if (!jobOutput_ && !jobOutput_.TryAllocate(kWindowSize)) return;
      job.window = window_;
      job.windowSize = kWindowSize;
      job.start = start;
      job.length = length;
      job.output = jobOutput_.Data() + jobOutputUsed_;
      StartedJob started;
      started.written = written;
      started.offset = jobOutputUsed_;
      jobs_.Push(started);
      jobOutputUsed_ += length;
      f->Job = static_cast<uint32_t>(jobs_.Count());
      runner_->Submit(job);
    }
    written += length;
    border = (start + length) & kWindowMask;
    avail -= gap + length;
  }
}

void LzDecoder::EndFilterJobs() {
  runner_->WaitForAll();
  for (size_t i = 0; i < pendingFilters_.Count(); ++i) {
    if (pendingFilters_[i]) pendingFilters_[i]->Job = 0;
  }
  jobs_.Clear();
  jobOutputUsed_ = 0;
}

void LzDecoder::FlushWindow() {
  // The jobs read the window, and the flush lets it be overwritten.
  if (jobs_.Count() > 0) runner_->WaitForAll();
  FlushWindowArea();
  if (jobs_.Count() > 0) EndFilterJobs();
  jobCheckPos_ = windowPos_;
}

void LzDecoder::FlushWindowArea() {
  windowPos_ &= kWindowMask;
  uint32_t border = flushedPos_;
  uint32_t avail = (windowPos_ - border) & kWindowMask;
  size_t count = pendingFilters_.Count();
  for (size_t i = 0; i < count; ++i) {
    FilterInstance* f = pendingFilters_[i];
    if (!f) continue;
    if (f->NextWindow) {
      f->NextWindow = false;
      continue;
    }
    uint32_t start = f->BlockStart;
    uint32_t length = f->BlockLength;
    if (((start - border) & kWindowMask) >= avail) continue;
    if (border != start) {
      WriteArea(border, start);
      border = start;
      avail = (windowPos_ - border) & kWindowMask;
    }
    if (length > avail) {
      // The block is not complete yet: everything from its start waits.
      for (size_t j = i; j < count; ++j) {
        if (pendingFilters_[j]) pendingFilters_[j]->NextWindow = false;
      }
      flushedPos_ = border;
      return;
    }
    uint32_t end = (start + length) & kWindowMask;
    if (start < end || end == 0) {
      machine_.SetMemory(0, window_ + start, length);
    } else {
      machine_.SetMemory(0, window_ + start, kWindowSize - start);
      machine_.SetMemory(kWindowSize - start, window_, end);
    }
    // The job's output stands for the run when its position was foreseen.
    if (f->Job != 0 && jobs_[f->Job - 1].written == WrittenSize)
      machine_.SetPreparedOutput(jobOutput_.Data() + jobs_[f->Job - 1].offset);
    RunPendingFilter(*f);
    machine_.SetPreparedOutput(nullptr);
    const uint8_t* out = f->Program.FilteredData;
    uint32_t outLength = f->Program.FilteredDataSize;
    FreeFilter(f);
    pendingFilters_[i] = nullptr;

    // Filters stacked on the same block run on the previous one's output.
    while (i + 1 < count) {
      FilterInstance* next = pendingFilters_[i + 1];
      if (!next || next->BlockStart != start || next->BlockLength != outLength ||
          next->NextWindow) {
        break;
      }
      machine_.SetMemory(0, out, outLength);
      RunPendingFilter(*next);
      out = next->Program.FilteredData;
      outLength = next->Program.FilteredDataSize;
      ++i;
      FreeFilter(next);
      pendingFilters_[i] = nullptr;
    }
    WriteFilterOutput(out, outLength);
    border = end;
    avail = (windowPos_ - border) & kWindowMask;
  }
  WriteArea(border, windowPos_);
  flushedPos_ = windowPos_;
}

}  // namespace kez
