package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"strconv"
	"syscall"
	"time"

	"go.etcd.io/etcd/server/v3/embed"
	corev1 "k8s.io/api/core/v1"
	storagev1 "k8s.io/api/storage/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/util/wait"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/clientcmd"
	"k8s.io/utils/ptr"
)

// The deployer is the namespace-scoped user; it holds nothing until `grant` binds a role to it.
const deployerUser = "quillfen-deployer"

type child struct {
	name string
	cmd  *exec.Cmd
	done chan error
}

func up(args []string) int {
	fs := flag.NewFlagSet("up", flag.ExitOnError)
	dir := fs.String("dir", "", "state directory (kubeconfigs, certificates, logs)")
	nodes := fs.Int("nodes", 2, "simulated nodes")
	maxDelay := fs.Duration("max-probe-delay", 5*time.Second, "cap on a readiness probe's initial delay")
	logInterval := fs.Duration("log-interval", 2*time.Second, "period of the containers' heartbeat log lines")
	timeout := fs.Duration("timeout", 3*time.Minute, "how long to wait for the cluster to be ready")
	// A test run that dies without its clean-up step must not leave a cluster running for good.
	lifetime := fs.Duration("lifetime", 3*time.Hour, "stop by itself after this long")
	// Large clusters' API servers, behind a load balancer, close a random share of their HTTP/2
	// connections (GOAWAY) so that clients spread over the replicas.
	goawayReplica := fs.Bool("goaway-replica", false,
		"also start a second API server that closes connections at random (goaway.kubeconfig)")
	_ = fs.Parse(args)
	if *dir == "" {
		log.Print("--dir is required")
		return 2
	}
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	started := time.Now()

	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT, syscall.SIGHUP)
	defer stop()
	var children []*child
	var etcd *embed.Etcd
	code := 0
	// The components go first, so that none of them sees etcd vanish under it.
	defer func() {
		stopChildren(children)
		if etcd != nil {
			etcd.Close()
		}
	}()

	fail := func(err error) int {
		log.Printf("kubeharness: %v", err)
		return 1
	}
	abs, err := filepath.Abs(*dir)
	if err != nil {
		return fail(err)
	}
	*dir = abs
	for _, sub := range []string{"pki", "etcd", "logs"} {
		_ = os.RemoveAll(filepath.Join(*dir, sub))
		if err := os.MkdirAll(filepath.Join(*dir, sub), 0o700); err != nil {
			return fail(err)
		}
	}
	_ = os.Remove(filepath.Join(*dir, "ready"))
	if err := os.WriteFile(filepath.Join(*dir, "harness.pid"), []byte(strconv.Itoa(os.Getpid())+"\n"), 0o644); err != nil {
		return fail(err)
	}
	logPath := func(name string) string { return filepath.Join(*dir, "logs", name+".log") }

	p, err := newPKI(filepath.Join(*dir, "pki"))
	if err != nil {
		return fail(err)
	}
	var f clusterFiles
	f.caCert, f.caKey = p.path("ca.crt"), p.path("ca.key")
	if f.serverCert, f.serverKey, err = p.issue("apiserver", "kube-apiserver", nil,
		[]string{"127.0.0.1", "localhost", "10.96.0.1", "kubernetes", "kubernetes.default",
			"kubernetes.default.svc", "kubernetes.default.svc.cluster.local"}); err != nil {
		return fail(err)
	}
	if f.kubeletClientCert, f.kubeletKey, err = p.issue("apiserver-kubelet-client", "kube-apiserver-kubelet-client",
		[]string{"system:masters"}, nil); err != nil {
		return fail(err)
	}
	if f.saKey, f.saPub, err = p.serviceAccountKey(); err != nil {
		return fail(err)
	}

	etcd, f.etcdURL, err = startEtcd(filepath.Join(*dir, "etcd"), logPath("etcd"))
	if err != nil {
		return fail(err)
	}
	if f.apiPort, err = freePort(); err != nil {
		return fail(err)
	}
	server := fmt.Sprintf("https://127.0.0.1:%d", f.apiPort)

	kubeconfigAt := func(server, name, cn string, orgs []string, namespace string) (string, error) {
		cert, key, err := p.issue(name, cn, orgs, nil)
		if err != nil {
			return "", err
		}
		path := filepath.Join(*dir, name+".kubeconfig")
		return path, writeKubeconfig(path, server, f.caCert, cert, key, cn, namespace)
	}
	kubeconfig := func(name, cn string, orgs []string, namespace string) (string, error) {
		return kubeconfigAt(server, name, cn, orgs, namespace)
	}
	admin, err := kubeconfig("admin", "quillfen-admin", []string{"system:masters"}, "")
	if err != nil {
		return fail(err)
	}
	if _, err := kubeconfig("deployer", deployerUser, nil, "quillfen"); err != nil {
		return fail(err)
	}
	if f.kcmKubeconfig, err = kubeconfig("controller-manager", "system:kube-controller-manager", nil, ""); err != nil {
		return fail(err)
	}
	if f.schedKubeconfig, err = kubeconfig("scheduler", "system:kube-scheduler", nil, ""); err != nil {
		return fail(err)
	}
	simConfig, err := kubeconfig("node-simulator", "quillfen-node-simulator", []string{"system:masters"}, "")
	if err != nil {
		return fail(err)
	}

	exited := make(chan *child, 4)
	spawnAs := func(name, component string, args []string) error {
		c, err := startChild(component, args, logPath(name))
		if err == nil {
			c.name = name
			children = append(children, c)
			go func() {
				<-c.done
				exited <- c
			}()
		}
		return err
	}
	spawn := func(name string, args []string) error { return spawnAs(name, name, args) }
	if err := spawn("apiserver", apiserverArgs(f)); err != nil {
		return fail(err)
	}
	// The replica shares etcd and the certificates; the largest share the server allows.
	goaway := ""
	if *goawayReplica {
		r := f
		if r.apiPort, err = freePort(); err != nil {
			return fail(err)
		}
		if err := spawnAs("apiserver-goaway", "apiserver", append(apiserverArgs(r), "--goaway-chance=0.02")); err != nil {
			return fail(err)
		}
		if goaway, err = kubeconfigAt(fmt.Sprintf("https://127.0.0.1:%d", r.apiPort), "goaway", "quillfen-admin",
			[]string{"system:masters"}, ""); err != nil {
			return fail(err)
		}
	}
	adminClient, err := clientFor(admin)
	if err != nil {
		return fail(err)
	}
	if err := waitReady(ctx, adminClient, exited, *timeout); err != nil {
		return fail(fmt.Errorf("%w (see %s)", err, logPath("apiserver")))
	}
	log.Printf("apiserver ready at %s after %s", server, time.Since(started).Round(time.Millisecond))
	if goaway != "" {
		replicaClient, err := clientFor(goaway)
		if err != nil {
			return fail(err)
		}
		if err := waitReady(ctx, replicaClient, exited, *timeout); err != nil {
			return fail(fmt.Errorf("%w (see %s)", err, logPath("apiserver-goaway")))
		}
	}
	if err := spawn("controller-manager", controllerManagerArgs(f)); err != nil {
		return fail(err)
	}
	if err := spawn("scheduler", schedulerArgs(f)); err != nil {
		return fail(err)
	}
	if err := bootstrap(ctx, adminClient); err != nil {
		return fail(err)
	}

	simClient, err := clientFor(simConfig)
	if err != nil {
		return fail(err)
	}
	logs := newLogStore()
	sim := newSimulator(simClient, logs, *maxDelay, *logInterval)
	for i := 1; i <= *nodes; i++ {
		name := fmt.Sprintf("quillfen-node-%d", i)
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			return fail(err)
		}
		sim.addNode(name, ln.Addr().(*net.TCPAddr).Port)
		cert, key, err := p.issue("kubelet-"+name, "system:node:"+name, []string{"system:nodes"},
			[]string{"127.0.0.1", name})
		if err != nil {
			return fail(err)
		}
		srv, err := sim.serveKubelet(sim.nodes[name], ln, cert, key, p.caPEM())
		if err != nil {
			return fail(err)
		}
		defer srv.Close()
	}
	simCtx, cancelSim := context.WithCancel(ctx)
	defer cancelSim()
	if err := sim.run(simCtx); err != nil {
		return fail(err)
	}
	if err := waitNodesReady(ctx, adminClient, *nodes, exited, *timeout); err != nil {
		return fail(err)
	}
	took := time.Since(started).Round(time.Millisecond)
	log.Printf("all %d nodes Ready after %s", *nodes, took)
	self, _ := os.Executable()
	ready := fmt.Sprintf("server=%s\nadmin=%s\ndeployer=%s\nharness=%s\nstartup=%s\ngoaway=%s\n", server, admin,
		filepath.Join(*dir, "deployer.kubeconfig"), self, took, goaway)
	if err := os.WriteFile(filepath.Join(*dir, "ready"), []byte(ready), 0o644); err != nil {
		return fail(err)
	}

	select {
	case <-ctx.Done():
		log.Print("stopping")
	case <-time.After(*lifetime - time.Since(started)):
		log.Printf("stopping after the lifetime of %s", *lifetime)
	case c := <-exited:
		log.Printf("%s exited unexpectedly (see %s)", c.name, logPath(c.name))
		code = 1
	}
	_ = os.Remove(filepath.Join(*dir, "ready"))
	return code
}

// startChild runs one component from this binary. The child dies with this process even if it
// is killed outright, so no component outlives the harness.
func startChild(name string, args []string, logFile string) (*child, error) {
	self, err := os.Executable()
	if err != nil {
		return nil, err
	}
	out, err := os.OpenFile(logFile, os.O_CREATE|os.O_WRONLY|os.O_TRUNC, 0o644)
	if err != nil {
		return nil, err
	}
	cmd := exec.Command(self, append([]string{name}, args...)...)
	cmd.Stdout, cmd.Stderr = out, out
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		out.Close()
		return nil, fmt.Errorf("start %s: %w", name, err)
	}
	c := &child{name: name, cmd: cmd, done: make(chan error, 1)}
	go func() {
		c.done <- cmd.Wait()
		out.Close()
		close(c.done)
	}()
	return c, nil
}

func stopChildren(children []*child) {
	for i := len(children) - 1; i >= 0; i-- {
		_ = children[i].cmd.Process.Signal(syscall.SIGTERM)
	}
	deadline := time.After(10 * time.Second)
	for _, c := range children {
		select {
		case <-c.done:
		case <-deadline:
			_ = c.cmd.Process.Kill()
			<-c.done
		}
	}
}

func clientFor(kubeconfig string) (*kubernetes.Clientset, error) {
	cfg, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		return nil, err
	}
	cfg.QPS, cfg.Burst = 200, 400
	return kubernetes.NewForConfig(cfg)
}

func waitReady(ctx context.Context, c *kubernetes.Clientset, exited <-chan *child, timeout time.Duration) error {
	ctx, cancel := context.WithTimeout(ctx, timeout)
	defer cancel()
	for {
		body, err := c.Discovery().RESTClient().Get().AbsPath("/readyz").DoRaw(ctx)
		if err == nil && string(body) == "ok" {
			return nil
		}
		select {
		case ch := <-exited:
			return fmt.Errorf("%s exited while starting", ch.name)
		case <-ctx.Done():
			return fmt.Errorf("apiserver not ready within %s: %v", timeout, err)
		case <-time.After(200 * time.Millisecond):
		}
	}
}

// bootstrap adds what a fresh cluster of a hosting provider has: a default StorageClass whose
// provisioner (the simulator) binds claims once their pod is scheduled.
func bootstrap(ctx context.Context, c *kubernetes.Clientset) error {
	sc := &storagev1.StorageClass{
		ObjectMeta: metav1.ObjectMeta{
			Name:        "standard",
			Annotations: map[string]string{"storageclass.kubernetes.io/is-default-class": "true"},
		},
		Provisioner:       provisionerName,
		ReclaimPolicy:     ptr.To(corev1.PersistentVolumeReclaimDelete),
		VolumeBindingMode: ptr.To(storagev1.VolumeBindingWaitForFirstConsumer),
	}
	return wait.PollUntilContextTimeout(ctx, 200*time.Millisecond, time.Minute, true, func(ctx context.Context) (bool, error) {
		_, err := c.StorageV1().StorageClasses().Create(ctx, sc, metav1.CreateOptions{})
		if err == nil || apierrors.IsAlreadyExists(err) {
			return true, nil
		}
		log.Printf("storage class: %v", err)
		return false, nil
	})
}

// waitNodesReady waits until the nodes are Ready and schedulable and the service-account
// controller has made the default namespace's ServiceAccount, which pods need.
func waitNodesReady(ctx context.Context, c *kubernetes.Clientset, want int, exited <-chan *child, timeout time.Duration) error {
	ctx, cancel := context.WithTimeout(ctx, timeout)
	defer cancel()
	var last string
	for {
		last = nodesProblem(ctx, c, want)
		if last == "" {
			return nil
		}
		select {
		case ch := <-exited:
			return fmt.Errorf("%s exited while starting", ch.name)
		case <-ctx.Done():
			return errors.New("cluster not ready in time: " + last)
		case <-time.After(200 * time.Millisecond):
		}
	}
}

func nodesProblem(ctx context.Context, c *kubernetes.Clientset, want int) string {
	list, err := c.CoreV1().Nodes().List(ctx, metav1.ListOptions{})
	if err != nil {
		return err.Error()
	}
	ready := 0
	for _, n := range list.Items {
		ok := len(n.Spec.Taints) == 0
		for _, cond := range n.Status.Conditions {
			if cond.Type == corev1.NodeReady && cond.Status != corev1.ConditionTrue {
				ok = false
			}
		}
		if ok {
			ready++
		}
	}
	if ready < want {
		return fmt.Sprintf("%d of %d nodes Ready and untainted", ready, want)
	}
	if _, err := c.CoreV1().ServiceAccounts("default").Get(ctx, "default", metav1.GetOptions{}); err != nil {
		return "default service account: " + err.Error()
	}
	if _, err := c.CoreV1().ConfigMaps("default").Get(ctx, "kube-root-ca.crt", metav1.GetOptions{}); err != nil {
		return "kube-root-ca.crt: " + err.Error()
	}
	return ""
}

func freePort() (int, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer ln.Close()
	return ln.Addr().(*net.TCPAddr).Port, nil
}
