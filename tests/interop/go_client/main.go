// go_client calls a served Corvex through grpc-go, as a Go caller would:
//
//	go_client -addr 127.0.0.1:PORT -answer HEX            # keepalive and deadlines
//	go_client -addr 127.0.0.1:PORT -blocked                # the listing is held up
//
// The first form holds one connection with keepalive pings switched on (also
// without calls) for a few seconds and checks that it stays ready and keeps
// serving on the same connection: a call with a generous deadline answers
// HEX, buyProductList {"entId": 9001} as another client received it, and a
// call whose deadline has already passed ends with DEADLINE_EXCEEDED.
//
// The second form expects buyProductList to be held up (the suite locks its
// table): a call with a short deadline must end with DEADLINE_EXCEEDED.
package main

import (
	"bytes"
	"context"
	"encoding/hex"
	"flag"
	"fmt"
	"os"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/connectivity"
	"google.golang.org/grpc/credentials/insecure"
	"google.golang.org/grpc/keepalive"
	"google.golang.org/grpc/status"
)

// rawCodec passes the messages' bytes through untouched, so the answer is
// compared as it came off the wire.
type rawCodec struct{}

func (rawCodec) Marshal(v any) ([]byte, error) { return *(v.(*[]byte)), nil }
func (rawCodec) Unmarshal(data []byte, v any) error {
	*(v.(*[]byte)) = append([]byte(nil), data...)
	return nil
}
func (rawCodec) Name() string { return "proto" }

// buyProductList {"entId": 9001}
var request = []byte{0x08, 0xa9, 0x46}

func call(ctx context.Context, cc *grpc.ClientConn) ([]byte, error) {
	in, out := request, []byte(nil)
	err := cc.Invoke(ctx, "/Corvex/buyProductList", &in, &out, grpc.ForceCodec(rawCodec{}))
	return out, err
}

func callWithin(cc *grpc.ClientConn, d time.Duration) ([]byte, error) {
	ctx, cancel := context.WithTimeout(context.Background(), d)
	defer cancel()
	return call(ctx, cc)
}

func fail(format string, args ...any) {
	fmt.Printf("go_client: FAIL "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	addr := flag.String("addr", "", "host:port of the served Corvex")
	answerHex := flag.String("answer", "", `hex of buyProductList {"entId": 9001}'s answer`)
	blocked := flag.Bool("blocked", false, "expect buyProductList to be held up")
	hold := flag.Duration("hold", 3*time.Second, "how long the connection is held")
	flag.Parse()
	answer, err := hex.DecodeString(*answerHex)
	if *addr == "" || err != nil || (!*blocked && len(answer) == 0) {
		fmt.Fprintln(os.Stderr, "usage: go_client -addr HOST:PORT (-answer HEX | -blocked)")
		os.Exit(2)
	}
	cc, err := grpc.NewClient(*addr, grpc.WithTransportCredentials(insecure.NewCredentials()),
		grpc.WithKeepaliveParams(keepalive.ClientParameters{
			// grpc-go raises anything shorter to 10 s.
			Time: 10 * time.Second, Timeout: time.Second, PermitWithoutStream: true}))
	if err != nil {
		fail("dial: %v", err)
	}
	defer cc.Close()

	if *blocked {
		_, err := callWithin(cc, 300*time.Millisecond)
		if status.Code(err) != codes.DeadlineExceeded {
			fail("held-up call: %v, want DEADLINE_EXCEEDED", err)
		}
		fmt.Printf("go_client: held-up call ended with %v\n", status.Code(err))
		return
	}

	got, err := callWithin(cc, 10*time.Second)
	if err != nil {
		fail("call with a 10 s deadline: %v", err)
	}
	if !bytes.Equal(got, answer) {
		fail("answer %x, want %x", got, answer)
	}
	if state := cc.GetState(); state != connectivity.Ready {
		fail("connection %v after the first call", state)
	}
	// Idle, with keepalive on: the connection must not change state at all.
	ctx, cancel := context.WithTimeout(context.Background(), *hold)
	changed := cc.WaitForStateChange(ctx, connectivity.Ready)
	cancel()
	if changed {
		fail("idle connection went from READY to %v within %v", cc.GetState(), *hold)
	}
	if _, err := callWithin(cc, time.Nanosecond); status.Code(err) != codes.DeadlineExceeded {
		fail("call with a 1 ns deadline: %v, want DEADLINE_EXCEEDED", err)
	}
	got, err = callWithin(cc, 10*time.Second)
	if err != nil || !bytes.Equal(got, answer) {
		fail("call after holding: %x, %v", got, err)
	}
	if state := cc.GetState(); state != connectivity.Ready {
		fail("connection %v at the end", state)
	}
	fmt.Printf("go_client: one connection held %v with keepalive, calls answered before and after\n", *hold)
}
