// The server's request decoding on arbitrary bytes: they arrive as a gRPC
// byte buffer of one or more slices and go through DecodeRequest into a fresh
// message of each of the four request types. A parse succeeds or fails; a
// message that parsed encodes again and decodes to the same message.
#include <fuzzer/FuzzedDataProvider.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/server/internal/request_decode.h"
#include "fuzz/on_task.h"
#include "rpc/pb/corvex.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvex::fuzz::RunOnTask([data, size] {
    FuzzedDataProvider in(data, size);
    // Where the transport cut the request into slices.
    std::vector<grpc::Slice> slices;
    const size_t cuts = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < cuts; ++i) slices.emplace_back(in.ConsumeRandomLengthString(64));
    slices.emplace_back(in.ConsumeRemainingBytesAsString());
    const grpc::ByteBuffer request(slices.data(), slices.size());

    const std::unique_ptr<google::protobuf::Message> messages[] = {
        std::make_unique<BuyProductListReq>(), std::make_unique<UsePersonListReq>(),
        std::make_unique<AddUsePersonReq>(), std::make_unique<DelUsePersonReq>()};
    for (const auto& message : messages) {
      if (!corvex::framework::internal::DecodeRequest(request, *message)) continue;
      const std::string encoded = message->SerializeAsString();
      const std::unique_ptr<google::protobuf::Message> again(message->New());
      if (!again->ParseFromString(encoded) || again->SerializeAsString() != encoded) {
        __builtin_trap();
      }
    }
  });
  return 0;
}
