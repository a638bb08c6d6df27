#include "json_depth.h"

#include <nlohmann/json.hpp>

namespace studora {
namespace {

using nlohmann::json;

// Follows the nesting of the text as the library's reader, which keeps its own
// nesting on the heap, reports it, and stops at the first level past the limit.
class DepthCheck : public nlohmann::json_sax<json> {
 public:
  explicit DepthCheck(int max_depth) : max_depth_(max_depth) {}
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override { return false; }

 private:
  bool enter() {
    too_deep = ++depth_ > max_depth_;
    return !too_deep;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int max_depth_;
  int depth_ = 0;
};

}  // namespace

bool json_nested_deeper_than(std::string_view text, int max_depth) {
  DepthCheck check(max_depth);
  (void)json::sax_parse(text, &check);
  return check.too_deep;
}

}  // namespace studora
