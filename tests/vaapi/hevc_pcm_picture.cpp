#include "hevc_pcm_picture.hpp"

#include "bit_writer.hpp"

namespace corvane::test {
namespace {

constexpr uint32_t vps_type = 32;
constexpr uint32_t sps_type = 33;
constexpr uint32_t pps_type = 34;
constexpr uint32_t idr_type = 19;  // IDR_W_RADL

constexpr uint32_t block_samples = hevc_block_size * hevc_block_size * 3 / 2;

void append_nal(std::vector<uint8_t>& unit, uint32_t type, BitWriter& rbsp) {
  const uint8_t header[] = {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 1};
  unit.insert(unit.end(), std::begin(header), std::end(header));
  std::vector<uint8_t> payload = escape(rbsp.bytes());
  unit.insert(unit.end(), payload.begin(), payload.end());
}

// Main profile, main tier, level 5.1, progressive frames.
void profile_tier_level(BitWriter& out) {
  out.bits(0, 2);  // profile space
  out.bit(0);      // tier
  out.bits(1, 5);  // Main
  for (int j = 0; j < 32; ++j) out.bit(j == 1 || j == 2);
  out.bit(1);  // progressive source
  out.bit(0);  // interlaced source
  out.bit(0);  // non-packed constraint
  out.bit(1);  // frame-only constraint
  out.bits(0, 22);  // the 44 reserved bits
  out.bits(0, 22);
  out.bits(153, 8);
}

void ordering_info(BitWriter& out) {
  out.bit(1);                   // present for every sub-layer (there is one)
  out.unsigned_exp_golomb(0);   // max_dec_pic_buffering_minus1
  out.unsigned_exp_golomb(0);   // max_num_reorder_pics
  out.unsigned_exp_golomb(0);   // max_latency_increase_plus1
}

BitWriter video_parameter_set() {
  BitWriter out;
  out.bits(0, 4);  // id
  out.bit(1);      // base layer internal
  out.bit(1);      // base layer available
  out.bits(0, 6);  // max layers - 1
  out.bits(0, 3);  // max sub-layers - 1
  out.bit(1);      // temporal id nesting
  out.bits(0xffff, 16);
  profile_tier_level(out);
  ordering_info(out);
  out.bits(0, 6);              // max layer id
  out.unsigned_exp_golomb(0);  // layer sets - 1
  out.bit(0);                  // no timing info
  out.bit(0);                  // no extension
  out.trailing_bits();
  return out;
}

uint32_t coded(uint32_t size) { return (size + hevc_block_size - 1) / hevc_block_size * hevc_block_size; }

// Coding blocks, transform blocks and PCM blocks all 32x32; no loop filter
// of any kind, so PCM samples come out as they went in.
BitWriter sequence_parameter_set(uint32_t width, uint32_t height) {
  BitWriter out;
  out.bits(0, 4);  // video parameter set id
  out.bits(0, 3);  // max sub-layers - 1
  out.bit(1);      // temporal id nesting
  profile_tier_level(out);
  out.unsigned_exp_golomb(0);  // id
  out.unsigned_exp_golomb(1);  // 4:2:0
  out.unsigned_exp_golomb(coded(width));
  out.unsigned_exp_golomb(coded(height));
  out.bit(1);  // conformance window, in chroma samples
  out.unsigned_exp_golomb(0);
  out.unsigned_exp_golomb((coded(width) - width) / 2);
  out.unsigned_exp_golomb(0);
  out.unsigned_exp_golomb((coded(height) - height) / 2);
  out.unsigned_exp_golomb(0);  // luma bit depth - 8
  out.unsigned_exp_golomb(0);  // chroma bit depth - 8
  out.unsigned_exp_golomb(4);  // picture order count bits - 4
  ordering_info(out);
  out.unsigned_exp_golomb(2);  // coding block: 32
  out.unsigned_exp_golomb(0);  // coding tree block: 32
  out.unsigned_exp_golomb(0);  // smallest transform block: 4
  out.unsigned_exp_golomb(3);  // largest transform block: 32
  out.unsigned_exp_golomb(0);  // transform hierarchy depth, inter
  out.unsigned_exp_golomb(0);  // transform hierarchy depth, intra
  out.bit(0);                  // scaling lists
  out.bit(0);                  // asymmetric motion partitions
  out.bit(0);                  // sample adaptive offset
  out.bit(1);                  // PCM
  out.bits(7, 4);              // PCM luma bit depth - 1
  out.bits(7, 4);              // PCM chroma bit depth - 1
  out.unsigned_exp_golomb(2);  // smallest PCM block: 32
  out.unsigned_exp_golomb(0);  // largest PCM block: 32
  out.bit(1);                  // PCM loop filter disabled
  out.unsigned_exp_golomb(0);  // short-term reference picture sets
  out.bit(0);                  // long-term reference pictures
  out.bit(0);                  // temporal motion vector prediction
  out.bit(0);                  // strong intra smoothing
  out.bit(0);                  // VUI
  out.bit(0);                  // extensions
  out.trailing_bits();
  return out;
}

BitWriter picture_parameter_set() {
  BitWriter out;
  out.unsigned_exp_golomb(0);  // id
  out.unsigned_exp_golomb(0);  // sequence parameter set id
  out.bit(0);                  // dependent slice segments
  out.bit(0);                  // output flag present
  out.bits(0, 3);              // extra slice header bits
  out.bit(0);                  // sign data hiding
  out.bit(0);                  // CABAC init present
  out.unsigned_exp_golomb(0);  // reference indices, list 0
  out.unsigned_exp_golomb(0);  // reference indices, list 1
  out.signed_exp_golomb(0);    // initial QP - 26
  out.bit(0);                  // constrained intra prediction
  out.bit(0);                  // transform skip
  out.bit(0);                  // QP deltas
  out.signed_exp_golomb(0);    // Cb QP offset
  out.signed_exp_golomb(0);    // Cr QP offset
  out.bit(0);                  // slice chroma QP offsets
  out.bit(0);                  // weighted prediction
  out.bit(0);                  // weighted bi-prediction
  out.bit(0);                  // transquant bypass
  out.bit(0);                  // tiles
  out.bit(0);                  // entropy coding sync
  out.bit(0);                  // loop filter across slices
  out.bit(1);                  // deblocking control present:
  out.bit(0);                  //   no override
  out.bit(1);                  //   deblocking disabled
  out.bit(0);                  // scaling lists
  out.bit(0);                  // list modification
  out.unsigned_exp_golomb(0);  // parallel merge level - 2
  out.bit(0);                  // slice header extension
  out.bit(0);                  // extensions
  out.trailing_bits();
  return out;
}

// The arithmetic coder of the bins around a PCM block. Every slice codes
// one context-coded bin (part_mode, 2Nx2N), the first use of its context:
// at slice QP 26 the context starts in state 0 with 1 as its most probable
// symbol, so only state 0's least-probable ranges are ever needed.
class Cabac {
 public:
  explicit Cabac(BitWriter& out) : out_(out) {}

  void start() {
    low_ = 0;
    range_ = 510;
    first_bit_ = true;
    outstanding_ = 0;
  }
  void most_probable_in_first_state() {
    constexpr uint32_t least_probable[4] = {128, 176, 208, 240};
    range_ -= least_probable[(range_ >> 6) & 3];
    renormalise();
  }
  // A terminating bin of 1 flushes the coder: its last bit is a 1, the
  // slice's stop bit when the bin ends the slice.
  void terminate(bool bin) {
    range_ -= 2;
    if (!bin) return renormalise();
    low_ += range_;
    range_ = 2;
    renormalise();
    put_bit((low_ >> 9) & 1);
    out_.bits(((low_ >> 7) & 3) | 1, 2);
  }

 private:
  void renormalise() {
    while (range_ < 256) {
      if (low_ < 256) {
        put_bit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        put_bit(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void put_bit(uint32_t bit) {
    if (first_bit_) {
      first_bit_ = false;
    } else {
      out_.bit(bit);
    }
    for (; outstanding_ > 0; --outstanding_) out_.bit(1 - bit);
  }

  BitWriter& out_;
  uint32_t low_ = 0;
  uint32_t range_ = 510;
  bool first_bit_ = true;
  uint32_t outstanding_ = 0;
};

BitWriter slice(uint32_t address, uint32_t blocks, uint32_t block_x, uint32_t block_y,
                const BlockSamples& samples) {
  BitWriter out;
  out.bit(address == 0);  // first slice segment in the picture
  out.bit(0);             // no_output_of_prior_pics
  out.unsigned_exp_golomb(0);
  if (address != 0) {
    int length = 0;
    while ((1u << length) < blocks) ++length;
    out.bits(address, length);
  }
  out.unsigned_exp_golomb(2);  // I
  out.signed_exp_golomb(0);    // QP delta: slice QP 26
  out.trailing_bits();         // byte_alignment() is the same bits

  Cabac cabac(out);
  cabac.start();
  cabac.most_probable_in_first_state();  // part_mode 2Nx2N
  cabac.terminate(true);                 // pcm_flag
  out.align_with_zeros();
  uint8_t block[block_samples];
  samples(block_x, block_y, block);
  for (uint8_t sample : block) out.byte(sample);
  cabac.start();
  cabac.terminate(true);  // end_of_slice_segment_flag
  out.align_with_zeros();
  return out;
}

}  // namespace

std::vector<uint8_t> hevc_pcm_access_unit(uint32_t width, uint32_t height,
                                          const BlockSamples& samples) {
  std::vector<uint8_t> unit;
  BitWriter vps = video_parameter_set();
  append_nal(unit, vps_type, vps);
  BitWriter sps = sequence_parameter_set(width, height);
  append_nal(unit, sps_type, sps);
  BitWriter pps = picture_parameter_set();
  append_nal(unit, pps_type, pps);
  uint32_t across = coded(width) / hevc_block_size;
  uint32_t blocks = across * (coded(height) / hevc_block_size);
  for (uint32_t address = 0; address < blocks; ++address) {
    BitWriter data = slice(address, blocks, address % across, address / across, samples);
    append_nal(unit, idr_type, data);
  }
  return unit;
}

}  // namespace corvane::test
