// Moving from one volume of a set to the next.
#pragma once

namespace kez {

class ArchiveReader;
class PackedDataPipe;

// Closes the current volume, works out the next volume's name (asking the user
// when it cannot be found), opens and checks it, and positions the reader on
// the block where the interrupted item continues. With a pipe, also checks the
// finished part's packed CRC and reloads the pipe for the new part. True when
// the reader stands in the next volume; false (previous volume reopened) when
// the next volume cannot be had.
bool SwitchToNextVolume(ArchiveReader& reader, PackedDataPipe* pipe, char commandLetter);

}  // namespace kez
