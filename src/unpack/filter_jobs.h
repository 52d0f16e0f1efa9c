// Native filter runs the LZ decoder hands to another thread, so that a
// stretch's filter runs while the decoder goes on with what follows it (the
// decoder hands over the audio filter's blocks; LzDecoder::StartFilterJobs
// says why only those).
//
// A job is started as soon as its block is complete in the window, long
// before the flush that needs its output, on a private copy of the block and
// with the output position the block will have (register 6) predicted. Only
// filters whose result depends on nothing but the block and the registers
// are handed over (StandardFilterIsPure). At the flush the decoder takes the
// output in place of running the filter, on its own filter machine and with
// every count the run would have made (FilterMachine::SetPreparedOutput), or
// runs the filter itself when the prediction does not hold. So the output
// and the machine are the same as without the thread.
#pragma once

#include <cstdint>

namespace kez {

struct FilterJob {
  // The block in the window: `length` bytes from `start`, wrapping at
  // `windowSize`. They must not change until the job has finished.
  const uint8_t* window = nullptr;
  uint32_t windowSize = 0;
  uint32_t start = 0;
  uint32_t length = 0;
  // The standard filter and its registers R[0..6].
  uint32_t filter = 0;
  uint32_t registers[7] = {};
  // Receives the `length` bytes of output.
  uint8_t* output = nullptr;
};

// Runs a job using `scratch` (a filter machine memory of its own).
void RunFilterJob(const FilterJob& job, uint8_t* scratch);

// Where the decoder hands its jobs.
class FilterJobRunner {
 public:
  virtual ~FilterJobRunner() = default;
  // Queues a job. Returns its number: the first job ever given is 0.
  virtual uint64_t Submit(const FilterJob& job) = 0;
  // Returns once every job given so far has finished; their output is then
  // visible to the caller.
  virtual void WaitForAll() = 0;
};

}  // namespace kez
