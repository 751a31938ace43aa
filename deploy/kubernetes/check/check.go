package main

import (
	"fmt"
	"net"
	"path"
	"regexp"
	"sort"
	"strconv"
	"strings"

	appsv1 "k8s.io/api/apps/v1"
	corev1 "k8s.io/api/core/v1"
	policyv1 "k8s.io/api/policy/v1"
	"k8s.io/apimachinery/pkg/util/intstr"
	"sigs.k8s.io/yaml"
)

// The service's own stop after SIGTERM takes at most 5.5 s.
const stopSeconds = 5.5

// manifests holds every object of the folder, decoded.
type manifests struct {
	deployments []*appsv1.Deployment
	services    []*corev1.Service
	configMaps  map[string]*corev1.ConfigMap
	secrets     map[string]*corev1.Secret
	budgets     []*policyv1.PodDisruptionBudget
}

var documentSeparator = regexp.MustCompile(`(?m)^---[ \t]*$`)

// decode reads every document of every file strictly into the API type its
// apiVersion and kind name.
func decode(files map[string]string) (*manifests, []string) {
	m := &manifests{configMaps: map[string]*corev1.ConfigMap{}, secrets: map[string]*corev1.Secret{}}
	var problems []string
	names := make([]string, 0, len(files))
	for name := range files {
		names = append(names, name)
	}
	sort.Strings(names)
	for _, file := range names {
		for i, doc := range documentSeparator.Split(files[file], -1) {
			var head struct {
				APIVersion string `json:"apiVersion"`
				Kind       string `json:"kind"`
			}
			if err := yaml.Unmarshal([]byte(doc), &head); err != nil {
				problems = append(problems, fmt.Sprintf("%s, document %d: %v", file, i+1, err))
				continue
			}
			if head.APIVersion == "" && head.Kind == "" {
				continue // only comments
			}
			var object interface{}
			switch head.APIVersion + " " + head.Kind {
			case "apps/v1 Deployment":
				d := &appsv1.Deployment{}
				m.deployments, object = append(m.deployments, d), d
			case "v1 Service":
				s := &corev1.Service{}
				m.services, object = append(m.services, s), s
			case "v1 ConfigMap":
				object = &corev1.ConfigMap{}
			case "v1 Secret":
				object = &corev1.Secret{}
			case "policy/v1 PodDisruptionBudget":
				b := &policyv1.PodDisruptionBudget{}
				m.budgets, object = append(m.budgets, b), b
			default:
				problems = append(problems, fmt.Sprintf("%s, document %d: unexpected %s %s", file, i+1,
					head.APIVersion, head.Kind))
				continue
			}
			if err := yaml.UnmarshalStrict([]byte(doc), object); err != nil {
				problems = append(problems, fmt.Sprintf("%s, %s: %v", file, head.Kind, err))
				continue
			}
			switch o := object.(type) {
			case *corev1.ConfigMap:
				m.configMaps[o.Name] = o
			case *corev1.Secret:
				m.secrets[o.Name] = o
			}
		}
	}
	return m, problems
}

// Check returns what is wrong with the manifests, one line per problem, and
// the parts of the configuration file by their paths in the init container.
func Check(files map[string]string, version string) ([]string, map[string]string) {
	m, problems := decode(files)
	if len(problems) > 0 {
		return problems, nil
	}
	if len(m.deployments) != 1 || len(m.services) != 1 || len(m.budgets) != 1 {
		return []string{fmt.Sprintf("expected one Deployment, Service and PodDisruptionBudget, found %d, %d and %d",
			len(m.deployments), len(m.services), len(m.budgets))}, nil
	}
	c := &checker{m: m, deployment: m.deployments[0], parts: map[string]string{}}
	c.pod()
	containers := c.deployment.Spec.Template.Spec.Containers
	if len(containers) != 1 {
		c.fail("the pod runs %d containers, expected the service alone", len(containers))
		return c.problems, nil
	}
	service := &containers[0]
	all := append(append([]corev1.Container{}, c.deployment.Spec.Template.Spec.InitContainers...), containers...)
	for i := range all {
		c.hardened(&all[i])
		c.resources(&all[i])
		if version != "" && all[i].Image != "corvex:"+version {
			c.fail("container %s runs %s, expected corvex:%s", all[i].Name, all[i].Image, version)
		}
	}
	config := c.configuration(service)
	if config == nil {
		return c.problems, nil
	}
	port := c.listenPort(config)
	c.podIP(service)
	if port != 0 {
		c.probes(service, port)
		c.exposed(service, port)
	}
	c.selectors()
	return c.problems, c.parts
}

type checker struct {
	m          *manifests
	deployment *appsv1.Deployment
	parts      map[string]string
	problems   []string
}

func (c *checker) fail(format string, args ...interface{}) {
	c.problems = append(c.problems, fmt.Sprintf(format, args...))
}

func (c *checker) pod() {
	pod := &c.deployment.Spec.Template.Spec
	grace := pod.TerminationGracePeriodSeconds
	if grace == nil || float64(*grace) <= stopSeconds {
		c.fail("terminationGracePeriodSeconds must be above the service's %.1f s stop", stopSeconds)
	}
	security := pod.SecurityContext
	if security == nil || security.RunAsNonRoot == nil || !*security.RunAsNonRoot {
		c.fail("the pod must set runAsNonRoot")
	}
	if security == nil || security.RunAsUser == nil || *security.RunAsUser == 0 {
		c.fail("the pod must name a runAsUser other than root")
	}
}

func (c *checker) hardened(container *corev1.Container) {
	s := container.SecurityContext
	if s == nil || s.ReadOnlyRootFilesystem == nil || !*s.ReadOnlyRootFilesystem {
		c.fail("container %s: the root filesystem must be read-only", container.Name)
	}
	if s == nil || s.AllowPrivilegeEscalation == nil || *s.AllowPrivilegeEscalation {
		c.fail("container %s: allowPrivilegeEscalation must be false", container.Name)
	}
	if s != nil && s.Privileged != nil && *s.Privileged {
		c.fail("container %s: must not be privileged", container.Name)
	}
	if s == nil || s.Capabilities == nil || len(s.Capabilities.Drop) != 1 || s.Capabilities.Drop[0] != "ALL" ||
		len(s.Capabilities.Add) != 0 {
		c.fail("container %s: must drop ALL capabilities and add none", container.Name)
	}
}

func (c *checker) resources(container *corev1.Container) {
	request, hasRequest := container.Resources.Requests[corev1.ResourceMemory]
	limit, hasLimit := container.Resources.Limits[corev1.ResourceMemory]
	if !hasRequest || !hasLimit {
		c.fail("container %s: memory needs a request and a limit", container.Name)
	} else if request.Cmp(limit) > 0 {
		c.fail("container %s: memory request %s above its limit %s", container.Name, request.String(), limit.String())
	}
}

// configuration rebuilds the service's configuration file as the init
// container writes it: sed -n "w OUT" PART..., the parts read from the
// ConfigMap and Secret keys mounted at their paths. OUT must be the file the
// service is started with.
func (c *checker) configuration(service *corev1.Container) map[string]interface{} {
	pod := &c.deployment.Spec.Template.Spec
	if len(pod.InitContainers) != 1 {
		c.fail("expected one init container writing the configuration, found %d", len(pod.InitContainers))
		return nil
	}
	init := &pod.InitContainers[0]
	command := append(append([]string{}, init.Command...), init.Args...)
	if len(command) < 4 || command[0] != "sed" || command[1] != "-n" || !strings.HasPrefix(command[2], "w ") {
		c.fail("init container %s: expected sed -n \"w FILE\" PART..., got %q", init.Name, command)
		return nil
	}
	out := strings.TrimPrefix(command[2], "w ")
	args := append(append([]string{}, service.Command...), service.Args...)
	if len(args) != 2 || args[0] != "-f" || args[1] != out {
		c.fail("the service must be started with -f %s, the file the init container writes; got %q", out, args)
	}
	if c.volumeAt(init, path.Dir(out)) == "" || c.volumeAt(init, path.Dir(out)) != c.volumeAt(service, path.Dir(out)) {
		c.fail("%s must be on one volume mounted at %s in both containers", out, path.Dir(out))
	}
	var text strings.Builder
	for _, part := range command[3:] {
		content, err := c.mountedFile(init, part)
		if err != nil {
			c.fail("init container %s: %v", init.Name, err)
			return nil
		}
		c.parts[part] = content
		text.WriteString(content)
		if !strings.HasSuffix(content, "\n") {
			text.WriteString("\n")
		}
	}
	var config map[string]interface{}
	if err := yaml.UnmarshalStrict([]byte(text.String()), &config); err != nil {
		c.fail("the configuration joined from %q does not read: %v", command[3:], err)
		return nil
	}
	for _, key := range []string{"Name", "ListenOn", "Mode", "Mysql", "Mongo", "RedisAddrs"} {
		if _, ok := config[key]; !ok {
			c.fail("the configuration lacks %s", key)
		}
	}
	// An unquoted all-digit password reads as a number, which stops the start.
	if mysql, ok := config["Mysql"].(map[string]interface{}); ok {
		if zorva, ok := mysql["Zorva"].(map[string]interface{}); ok {
			if _, isText := zorva["PassWord"].(string); !isText {
				c.fail("Mysql.Zorva.PassWord must be text: quote it")
			}
		}
	}
	if etcd, ok := config["Etcd"].(map[string]interface{}); !ok || etcd["Key"] == nil || etcd["Hosts"] == nil {
		c.fail("the configuration must register the pods in etcd (Etcd.Hosts and Etcd.Key)")
	}
	return config
}

// volumeAt names the volume mounted at dir in container, or "".
func (c *checker) volumeAt(container *corev1.Container, dir string) string {
	for _, mount := range container.VolumeMounts {
		if path.Clean(mount.MountPath) == path.Clean(dir) {
			return mount.Name
		}
	}
	return ""
}

// mountedFile returns the text of the ConfigMap or Secret key that the file
// at name is in the container.
func (c *checker) mountedFile(container *corev1.Container, name string) (string, error) {
	volumeName := c.volumeAt(container, path.Dir(name))
	if volumeName == "" {
		return "", fmt.Errorf("nothing is mounted at %s", path.Dir(name))
	}
	key := path.Base(name)
	for _, volume := range c.deployment.Spec.Template.Spec.Volumes {
		if volume.Name != volumeName {
			continue
		}
		switch {
		case volume.ConfigMap != nil:
			configMap, ok := c.m.configMaps[volume.ConfigMap.Name]
			if !ok {
				return "", fmt.Errorf("no ConfigMap %s", volume.ConfigMap.Name)
			}
			if text, ok := configMap.Data[key]; ok {
				return text, nil
			}
			return "", fmt.Errorf("ConfigMap %s has no key %s", configMap.Name, key)
		case volume.Secret != nil:
			secret, ok := c.m.secrets[volume.Secret.SecretName]
			if !ok {
				return "", fmt.Errorf("no Secret %s", volume.Secret.SecretName)
			}
			if text, ok := secret.StringData[key]; ok {
				return text, nil
			}
			if data, ok := secret.Data[key]; ok {
				return string(data), nil
			}
			return "", fmt.Errorf("Secret %s has no key %s", secret.Name, key)
		}
		return "", fmt.Errorf("volume %s is neither a ConfigMap nor a Secret", volumeName)
	}
	return "", fmt.Errorf("no volume %s", volumeName)
}

// listenPort is ListenOn's port; its host must be 0.0.0.0 or empty, so that
// the service listens on the pod's address and publishes POD_IP.
func (c *checker) listenPort(config map[string]interface{}) int32 {
	listen, _ := config["ListenOn"].(string)
	host, portText, err := net.SplitHostPort(listen)
	port, portErr := strconv.ParseUint(portText, 10, 16)
	if err != nil || portErr != nil || port == 0 {
		c.fail("ListenOn %q is not host:port", listen)
		return 0
	}
	if host != "" && host != "0.0.0.0" {
		c.fail("ListenOn %q must listen on 0.0.0.0, so that POD_IP is published", listen)
	}
	return int32(port)
}

func (c *checker) podIP(service *corev1.Container) {
	for _, env := range service.Env {
		if env.Name == "POD_IP" {
			if env.ValueFrom == nil || env.ValueFrom.FieldRef == nil || env.ValueFrom.FieldRef.FieldPath != "status.podIP" {
				c.fail("POD_IP must come from the field status.podIP")
			}
			return
		}
	}
	c.fail("the service container must set POD_IP")
}

func (c *checker) probes(service *corev1.Container, port int32) {
	for _, probe := range []struct {
		name  string
		probe *corev1.Probe
	}{{"readiness", service.ReadinessProbe}, {"liveness", service.LivenessProbe}} {
		if probe.probe == nil || probe.probe.GRPC == nil {
			c.fail("the %s probe must be a gRPC probe", probe.name)
			continue
		}
		if probe.probe.GRPC.Port != port {
			c.fail("the %s probe asks port %d, the service listens on %d", probe.name, probe.probe.GRPC.Port, port)
		}
		if probe.probe.GRPC.Service != nil && *probe.probe.GRPC.Service != "" {
			c.fail("the %s probe must ask for the service \"\"", probe.name)
		}
	}
}

// exposed checks that the Service reaches the listen port.
func (c *checker) exposed(service *corev1.Container, port int32) {
	named := map[string]int32{}
	for _, p := range service.Ports {
		named[p.Name] = p.ContainerPort
	}
	if named["grpc"] != port {
		c.fail("the container port grpc is %d, the service listens on %d", named["grpc"], port)
	}
	reached := false
	for _, p := range c.m.services[0].Spec.Ports {
		target := p.TargetPort
		if (target.Type == intstr.String && named[target.StrVal] == port) ||
			(target.Type == intstr.Int && target.IntVal == port) {
			reached = true
		}
	}
	if !reached {
		c.fail("Service %s has no port targeting the listen port %d", c.m.services[0].Name, port)
	}
}

func (c *checker) selectors() {
	labels := c.deployment.Spec.Template.Labels
	matches := func(selector map[string]string) bool {
		if len(selector) == 0 {
			return false
		}
		for k, v := range selector {
			if labels[k] != v {
				return false
			}
		}
		return true
	}
	if c.deployment.Spec.Selector == nil || len(c.deployment.Spec.Selector.MatchExpressions) > 0 ||
		!matches(c.deployment.Spec.Selector.MatchLabels) {
		c.fail("the Deployment's selector must match its pods' labels")
	}
	if !matches(c.m.services[0].Spec.Selector) {
		c.fail("Service %s selects no pod of the Deployment", c.m.services[0].Name)
	}
	budget := c.m.budgets[0]
	if budget.Spec.Selector == nil || len(budget.Spec.Selector.MatchExpressions) > 0 ||
		!matches(budget.Spec.Selector.MatchLabels) {
		c.fail("PodDisruptionBudget %s selects no pod of the Deployment", budget.Name)
	}
}
