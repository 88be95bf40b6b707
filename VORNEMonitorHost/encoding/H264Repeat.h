// Pictures that repeat the one before them without an encoder: one P slice in which every
// macroblock is skipped (zero motion, no residual, no deblocking), so the decoder copies its
// reference exactly. Such a picture costs a few bytes and no encoding.
//
// A repeat is a reference picture, as the encoder's pictures are: it takes the next
// frame_num, so the encoder's following pictures are renumbered by the repeats since the
// last IDR picture. That is sound only when the picture order follows frame_num (POC type 2,
// no reordering) and one reference frame is kept (the decoder's reference after repeats is
// the repeat, which holds the encoder's own reference picture unchanged); forStream()
// refuses other streams.
//
// Pure code; one instance follows one encoder's output in order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "encoding/H264Bitstream.h"

namespace vorne::h264 {

// What the repeats need to know from a sequence parameter set.
struct SequenceFacts {
  uint32_t id = 0;
  int log2MaxFrameNum = 4;
  int pictureOrderCountType = 0;
  uint32_t maxReferenceFrames = 0;
  bool framesOnly = true;  // frame_mbs_only_flag
  bool separateColourPlanes = false;
  uint32_t widthInMacroblocks = 0;
  uint32_t heightInMacroblocks = 0;  // of frames
  bool operator==(const SequenceFacts&) const = default;
};

// Nothing when the unit is not an SPS or cannot be read this far (scaling matrices, POC
// type 1 and unknown profiles included).
std::optional<SequenceFacts> readSequenceParameterSet(Bytes unit);

// The first fields of a PPS: its own id and its SPS's.
struct PictureParameterIds {
  uint32_t id = 0;
  uint32_t sequenceId = 0;
};
std::optional<PictureParameterIds> readPictureParameterIds(Bytes unit);

// A CAVLC picture parameter set for the repeats: one slice group, one reference, no weighted
// prediction, deblocking controlled by the slice.
std::vector<uint8_t> repeatPictureParameterSet(uint32_t id, uint32_t sequenceId);

// The all-skip P slice (NAL unit with its header, nal_ref_idc 2).
std::vector<uint8_t> repeatSlice(const SequenceFacts& sequence, uint32_t pictureParameterSetId,
                                 uint32_t frameNum);

class PictureRepeater {
 public:
  static std::optional<PictureRepeater> forStream(const ParameterSets& parameterSets);

  // Goes with every keyframe, after the encoder's parameter sets.
  const std::vector<uint8_t>& pictureParameterSet() const { return pictureParameterSet_; }

  // A reference picture has come out of the encoder since the stream began.
  bool canRepeat() const { return lastReferenceFrameNum_.has_value(); }

  // The slice of a picture that repeats the last one out, once canRepeat().
  std::vector<uint8_t> repeat();

  // The encoder's picture in Annex-B form, renumbered after the repeats since its last IDR
  // picture (unchanged when there were none). Nothing when a slice header cannot be read;
  // the stream should then start again with an IDR picture.
  std::optional<std::vector<uint8_t>> renumber(Bytes annexB);

 private:
  PictureRepeater(SequenceFacts sequence, uint32_t ownId)
      : sequence_(sequence),
        ownId_(ownId),
        pictureParameterSet_(repeatPictureParameterSet(ownId, sequence.id)) {}

  SequenceFacts sequence_;
  uint32_t ownId_;
  std::vector<uint8_t> pictureParameterSet_;
  uint32_t shift_ = 0;  // repeats since the last IDR picture, modulo MaxFrameNum
  std::optional<uint32_t> lastReferenceFrameNum_;
};

}  // namespace vorne::h264
