// Command check decodes the Kubernetes manifests of the service strictly into
// Kubernetes' own API types (an unknown or misspelt field is an error, as a
// typo there would otherwise be dropped silently by the API server's older
// lenient paths), then checks what the service itself needs of them.
//
//	go run . [-version 1.0.0] [DIR]   # DIR defaults to .., deploy/kubernetes
//
// It prints one line per problem and exits 1 when there is any.
package main

import (
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"
)

func main() {
	version := flag.String("version", "", "the image tag the containers must run (corvex:VERSION); empty: not checked")
	flag.Parse()
	dir := ".."
	if flag.NArg() > 0 {
		dir = flag.Arg(0)
	}
	files, err := readManifests(dir)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	problems := Check(files, *version)
	for _, p := range problems {
		fmt.Fprintln(os.Stderr, p)
	}
	if len(problems) > 0 {
		os.Exit(1)
	}
	names := make([]string, 0, len(files))
	for name := range files {
		names = append(names, name)
	}
	sort.Strings(names)
	fmt.Printf("manifests ok: %s\n", strings.Join(names, " "))
}

// readManifests returns the text of every .yaml file of dir by file name.
func readManifests(dir string) (map[string]string, error) {
	paths, err := filepath.Glob(filepath.Join(dir, "*.yaml"))
	if err != nil {
		return nil, err
	}
	if len(paths) == 0 {
		return nil, fmt.Errorf("no .yaml manifests in %s", dir)
	}
	files := make(map[string]string, len(paths))
	for _, path := range paths {
		text, err := os.ReadFile(path)
		if err != nil {
			return nil, err
		}
		files[filepath.Base(path)] = string(text)
	}
	return files, nil
}
