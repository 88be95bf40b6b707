/*
 * Builds P slices that repeat the previous picture and renumbers the encoder's slices so that
 * frame_num stays continuous around them. forStream() parses the encoder's parameter sets and
 * accepts only streams where this works. After that, repeat() and renumber() must be called in
 * output order, because they share shift_, the offset added to the encoder's numbers, and
 * lastReferenceFrameNum_, the number the next repeat follows. Headers are parsed and changed on
 * unescaped payloads and escaped again when a unit is put together.
 */
#include "encoding/H264Repeat.h"

#include <algorithm>
#include <array>

#include "encoding/H264Syntax.h"

namespace vorne::h264 {
namespace {

constexpr uint8_t kPictureParameterSetHeader = 0x68;  // nal_ref_idc 3, type 8
constexpr uint8_t kRepeatSliceHeader = 0x41;          // nal_ref_idc 2, type 1
constexpr uint32_t kSliceTypeP = 0;

// Zero marks a picture that no other picture refers to; header 0x41 gives 2.
int nalReferenceIdc(Bytes unit) { return unit.empty() ? 0 : (unit[0] >> 5) & 3; }

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool hasChromaFormat(uint32_t profile) {
  static constexpr std::array<uint32_t, 13> kProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                         118, 128, 138, 139, 134, 135};
  return std::find(kProfiles.begin(), kProfiles.end(), profile) != kProfiles.end();
}

// The header byte stays outside the escaping. It is nonzero in each use here, so it cannot form a
// zero run with the payload.
std::vector<uint8_t> withHeader(uint8_t header, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> unit{header};
  const auto escaped = escapePayload(payload);
  unit.insert(unit.end(), escaped.begin(), escaped.end());
  return unit;
}

// Where frame_num sits in a slice's payload, in bits, and its value.
struct FrameNumField {
  std::size_t position = 0;
  uint32_t value = 0;
};

// The position counts bits of the unescaped payload, so it can only be applied to a payload that
// went through unescapePayload.
std::optional<FrameNumField> frameNumField(const std::vector<uint8_t>& payload,
                                           const SequenceFacts& sequence) {
  BitReader reader(payload);
  if (!reader.unsignedCode() || !reader.unsignedCode() || !reader.unsignedCode())
    return std::nullopt;  // first_mb_in_slice, slice_type, pic_parameter_set_id
  // With separate colour planes a 2-bit colour_plane_id stands before frame_num.
  if (sequence.separateColourPlanes && !reader.bits(2)) return std::nullopt;
  FrameNumField field;
  field.position = reader.position();
  const auto value = reader.bits(sequence.log2MaxFrameNum);
  if (!value) return std::nullopt;
  field.value = *value;
  return field;
}

// Replaces bits in place, most significant first, so later fields do not move. With position 10,
// count 4 and value 5 (0101) it clears 0x20, sets 0x10, clears 0x08 and sets 0x04 in byte 1. The
// range must lie within the payload.
void overwriteBits(std::vector<uint8_t>& payload, std::size_t position, int count, uint32_t value) {
  for (int i = 0; i < count; ++i) {
    const std::size_t bit = position + std::size_t(i);
    const auto mask = uint8_t(0x80u >> (bit % 8));
    if ((value >> (count - 1 - i)) & 1) {
      payload[bit / 8] |= mask;
    } else {
      payload[bit / 8] &= uint8_t(~mask);
    }
  }
}

}  // namespace

std::optional<SequenceFacts> readSequenceParameterSet(Bytes unit) {
  // An empty unit has type -1 and stops here, which keeps subspan(1) below valid.
  if (nalUnitType(unit) != nalSequenceParameterSet) return std::nullopt;
  const auto payload = unescapePayload(unit.subspan(1));
  BitReader r(payload);
  const auto profile = r.bits(8);
  if (!profile || !r.bits(16)) return std::nullopt;  // constraint flags, level
  SequenceFacts facts;
  const auto id = r.unsignedCode();
  if (!id) return std::nullopt;
  facts.id = *id;
  if (hasChromaFormat(*profile)) {
    const auto chromaFormat = r.unsignedCode();
    if (!chromaFormat) return std::nullopt;
    if (*chromaFormat == 3) {
      const auto separate = r.bits(1);
      if (!separate) return std::nullopt;
      facts.separateColourPlanes = *separate;
    }
    // Luma and chroma bit depth and the transform bypass flag are read only to move past them.
    if (!r.unsignedCode() || !r.unsignedCode() || !r.bits(1)) return std::nullopt;
    const auto scalingMatrix = r.bits(1);
    if (!scalingMatrix || *scalingMatrix) return std::nullopt;
  }
  const auto log2MaxFrameNum = r.unsignedCode();
  const auto pocType = r.unsignedCode();
  // The limit of 12 gives a frame_num width of 4 to 16 bits, so the masks built from it by
  // shifting stay within 32 bits.
  if (!log2MaxFrameNum || *log2MaxFrameNum > 12 || !pocType || *pocType > 2) return std::nullopt;
  facts.log2MaxFrameNum = int(*log2MaxFrameNum) + 4;
  facts.pictureOrderCountType = int(*pocType);
  // Type 0 carries the width of pic_order_cnt_lsb here; it is skipped to reach the fields behind
  // it.
  if (*pocType == 0 && !r.unsignedCode()) return std::nullopt;
  if (*pocType == 1) return std::nullopt;
  const auto maxReferenceFrames = r.unsignedCode();
  const auto gaps = r.bits(1);
  const auto widthMinus1 = r.unsignedCode();
  const auto heightMinus1 = r.unsignedCode();
  const auto framesOnly = r.bits(1);
  // The upper bounds keep the additions and the doubling below within 32 bits.
  if (!maxReferenceFrames || !gaps || !widthMinus1 || !heightMinus1 || !framesOnly ||
      *widthMinus1 > 65535 || *heightMinus1 > 65535)
    return std::nullopt;
  facts.maxReferenceFrames = *maxReferenceFrames;
  facts.framesOnly = *framesOnly;
  facts.widthInMacroblocks = *widthMinus1 + 1;
  // When fields are allowed, the coded height counts rows of a field, so it is doubled: a coded 33
  // gives 34 * 2 = 68 rows, as does a coded 67 with frames only.
  facts.heightInMacroblocks = (*heightMinus1 + 1) * (facts.framesOnly ? 1 : 2);
  return facts;
}

std::optional<PictureParameterIds> readPictureParameterIds(Bytes unit) {
  if (nalUnitType(unit) != nalPictureParameterSet) return std::nullopt;
  const auto payload = unescapePayload(unit.subspan(1));
  BitReader r(payload);
  const auto id = r.unsignedCode();
  const auto sequenceId = r.unsignedCode();
  if (!id || !sequenceId) return std::nullopt;
  return PictureParameterIds{*id, *sequenceId};
}

std::vector<uint8_t> repeatPictureParameterSet(uint32_t id, uint32_t sequenceId) {
  BitWriter w;
  w.unsignedCode(id);
  w.unsignedCode(sequenceId);
  // CAVLC is what allows repeatSlice() to code the whole picture as a single skip run.
  w.bit(false);       // entropy_coding_mode_flag: CAVLC
  w.bit(false);       // bottom_field_pic_order_in_frame_present_flag
  w.unsignedCode(0);  // num_slice_groups_minus1
  w.unsignedCode(0);  // num_ref_idx_l0_default_active_minus1
  w.unsignedCode(0);  // num_ref_idx_l1_default_active_minus1
  w.bit(false);       // weighted_pred_flag
  w.bits(0, 2);       // weighted_bipred_idc
  w.signedCode(0);    // pic_init_qp_minus26
  w.signedCode(0);    // pic_init_qs_minus26
  w.signedCode(0);    // chroma_qp_index_offset
  // Without this flag the slice header could not carry the field with which repeatSlice() turns
  // deblocking off.
  w.bit(true);        // deblocking_filter_control_present_flag
  w.bit(false);       // constrained_intra_pred_flag
  w.bit(false);       // redundant_pic_cnt_present_flag
  w.trailingBits();
  return withHeader(kPictureParameterSetHeader, w.bytes());
}

// The field order must match the PPS from repeatPictureParameterSet(), whose flags decide which
// fields are present. For 120 by 68 macroblocks the skip run is 8160, a code of 25 bits.
std::vector<uint8_t> repeatSlice(const SequenceFacts& sequence, uint32_t pictureParameterSetId,
                                 uint32_t frameNum) {
  BitWriter w;
  w.unsignedCode(0);  // first_mb_in_slice
  w.unsignedCode(kSliceTypeP);
  w.unsignedCode(pictureParameterSetId);
  if (sequence.separateColourPlanes) w.bits(0, 2);
  w.bits(frameNum, sequence.log2MaxFrameNum);
  if (!sequence.framesOnly) w.bit(false);  // field_pic_flag
  // POC type 2 has no fields here; type 0 would need pic_order_cnt_lsb (refused upstream).
  w.bit(false);       // num_ref_idx_active_override_flag
  w.bit(false);       // ref_pic_list_modification_flag_l0
  // Present because nal_ref_idc is nonzero; the repeat then displaces the older reference by the
  // sliding window.
  w.bit(false);       // adaptive_ref_pic_marking_mode_flag: sliding window
  w.signedCode(0);    // slice_qp_delta
  w.unsignedCode(1);  // disable_deblocking_filter_idc: nothing to filter, keep it exact
  // slice_data(): one run of skipped macroblocks over the whole picture.
  w.unsignedCode(sequence.widthInMacroblocks * sequence.heightInMacroblocks);
  w.trailingBits();
  return withHeader(kRepeatSliceHeader, w.bytes());
}

std::optional<PictureRepeater> PictureRepeater::forStream(const ParameterSets& parameterSets) {
  const auto sequence = readSequenceParameterSet(parameterSets.sequence);
  const auto picture = readPictureParameterIds(parameterSets.picture);
  // The PPS must refer to this very SPS, or the facts read from it would not apply to the stream's
  // slices.
  if (!sequence || !picture || picture->sequenceId != sequence->id) return std::nullopt;
  if (sequence->pictureOrderCountType != 2 || sequence->maxReferenceFrames != 1 ||
      !sequence->framesOnly || sequence->widthInMacroblocks == 0)
    return std::nullopt;
  // Takes an id the encoder's PPS does not use, so sending the repeats' PPS does not replace the
  // encoder's.
  return PictureRepeater(*sequence, picture->id == 1 ? 0 : 1);
}

// Both counters advance together and wrap at MaxFrameNum: with 4 bits, 15 is followed by 0. If the
// encoder's last picture was 2, two repeats take 3 and 4 and shift_ becomes 2, so the encoder's
// next picture, numbered 3, leaves renumber() as 5.
std::vector<uint8_t> PictureRepeater::repeat() {
  const uint32_t mask = (1u << sequence_.log2MaxFrameNum) - 1;
  const uint32_t frameNum = (lastReferenceFrameNum_.value_or(0) + 1) & mask;
  lastReferenceFrameNum_ = frameNum;
  shift_ = (shift_ + 1) & mask;
  return repeatSlice(sequence_, ownId_, frameNum);
}

std::optional<std::vector<uint8_t>> PictureRepeater::renumber(Bytes annexB) {
  const uint32_t mask = (1u << sequence_.log2MaxFrameNum) - 1;
  const auto units = annexBUnits(annexB);
  // An IDR picture restarts the numbering, so the offset is cleared before any slice is handled
  // and all slices of the picture use the same one.
  for (Bytes unit : units) {
    if (nalUnitType(unit) == nalSliceIdr) {
      shift_ = 0;
      break;
    }
  }
  std::vector<uint8_t> out;
  out.reserve(annexB.size() + 16);
  std::optional<uint32_t> referenceFrameNum;
  for (Bytes unit : units) {
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    const int type = nalUnitType(unit);
    if (type != nalSliceNonIdr && type != nalSliceIdr) {
      out.insert(out.end(), unit.begin(), unit.end());
      continue;
    }
    // The header lies in the first bytes; the whole payload is unescaped only to rewrite it.
    auto payload = unescapePayload(unit.subspan(1, std::min<std::size_t>(unit.size() - 1, 24)));
    auto field = frameNumField(payload, sequence_);
    if (!field) return std::nullopt;
    const uint32_t frameNum = (field->value + shift_) & mask;
    // Non-reference slices are renumbered too, but they do not change the number the next repeat
    // continues from.
    if (nalReferenceIdc(unit) != 0) referenceFrameNum = frameNum;
    // Slices whose number stays the same are copied byte for byte, without unescaping the rest.
    if (frameNum == field->value) {
      out.insert(out.end(), unit.begin(), unit.end());
      continue;
    }
    // A new frame_num can create or break a run of zeros, so the whole payload is unescaped and
    // escaped afresh. The position found in the short prefix still holds, as both begin with the
    // same bytes.
    payload = unescapePayload(unit.subspan(1));
    overwriteBits(payload, field->position, sequence_.log2MaxFrameNum, frameNum);
    const auto rewritten = withHeader(unit[0], payload);
    out.insert(out.end(), rewritten.begin(), rewritten.end());
  }
  // Stored only once every slice has been read, so a failed picture leaves the last number as it
  // was. A picture without reference slices does not change it either.
  if (referenceFrameNum) lastReferenceFrameNum_ = referenceFrameNum;
  return out;
}

}  // namespace vorne::h264
