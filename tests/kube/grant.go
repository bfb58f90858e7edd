package main

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
	"path/filepath"
	"time"

	corev1 "k8s.io/api/core/v1"
	rbacv1 "k8s.io/api/rbac/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/util/yaml"
	"k8s.io/client-go/kubernetes"
)

// grant creates, as the admin, every Role and ClusterRole of a manifest (as printed by
// `quillfen cluster permissions --generate-role`) and binds each to the deployer user, so that
// the deployer holds exactly what the file grants. The namespace is created first if missing.
func grant(args []string) int {
	fs := flag.NewFlagSet("grant", flag.ExitOnError)
	dir := fs.String("dir", "", "state directory of a running harness")
	file := fs.String("f", "", "manifest with Role/ClusterRole documents ('-' for standard input)")
	namespace := fs.String("namespace", "quillfen", "namespace of Roles that name none")
	user := fs.String("user", deployerUser, "user to bind the roles to")
	_ = fs.Parse(args)
	if *dir == "" || *file == "" {
		log.Print("--dir and -f are required")
		return 2
	}
	var in io.Reader = os.Stdin
	if *file != "-" {
		data, err := os.ReadFile(*file)
		if err != nil {
			log.Print(err)
			return 1
		}
		in = bytes.NewReader(data)
	}
	client, err := clientFor(filepath.Join(*dir, "admin.kubeconfig"))
	if err != nil {
		log.Print(err)
		return 1
	}
	ctx, cancel := context.WithTimeout(context.Background(), time.Minute)
	defer cancel()
	if err := grantRoles(ctx, client, in, *namespace, *user); err != nil {
		log.Printf("grant: %v", err)
		return 1
	}
	return 0
}

func grantRoles(ctx context.Context, c *kubernetes.Clientset, in io.Reader, namespace, user string) error {
	dec := yaml.NewYAMLOrJSONDecoder(in, 4096)
	subjects := []rbacv1.Subject{{Kind: rbacv1.UserKind, APIGroup: rbacv1.GroupName, Name: user}}
	granted := 0
	for {
		var meta metav1.TypeMeta
		var raw map[string]interface{}
		if err := dec.Decode(&raw); err != nil {
			if errors.Is(err, io.EOF) {
				break
			}
			return err
		}
		if raw == nil {
			continue
		}
		data, err := json.Marshal(raw)
		if err != nil {
			return err
		}
		if err := json.Unmarshal(data, &meta); err != nil {
			return err
		}
		switch meta.Kind {
		case "Role":
			var role rbacv1.Role
			if err := json.Unmarshal(data, &role); err != nil {
				return err
			}
			if role.Namespace == "" {
				role.Namespace = namespace
			}
			if err := ensureNamespace(ctx, c, role.Namespace); err != nil {
				return err
			}
			if err := upsert(ctx, func() error {
				_, err := c.RbacV1().Roles(role.Namespace).Create(ctx, &role, metav1.CreateOptions{})
				return err
			}, func() error {
				cur, err := c.RbacV1().Roles(role.Namespace).Get(ctx, role.Name, metav1.GetOptions{})
				if err != nil {
					return err
				}
				cur.Rules = role.Rules
				_, err = c.RbacV1().Roles(role.Namespace).Update(ctx, cur, metav1.UpdateOptions{})
				return err
			}); err != nil {
				return fmt.Errorf("role %s: %w", role.Name, err)
			}
			rb := &rbacv1.RoleBinding{
				ObjectMeta: metav1.ObjectMeta{Name: role.Name + "-" + user, Namespace: role.Namespace},
				Subjects:   subjects,
				RoleRef:    rbacv1.RoleRef{APIGroup: rbacv1.GroupName, Kind: "Role", Name: role.Name},
			}
			if _, err := c.RbacV1().RoleBindings(role.Namespace).Create(ctx, rb, metav1.CreateOptions{}); err != nil && !apierrors.IsAlreadyExists(err) {
				return fmt.Errorf("role binding %s: %w", rb.Name, err)
			}
			granted++
		case "ClusterRole":
			var role rbacv1.ClusterRole
			if err := json.Unmarshal(data, &role); err != nil {
				return err
			}
			if err := upsert(ctx, func() error {
				_, err := c.RbacV1().ClusterRoles().Create(ctx, &role, metav1.CreateOptions{})
				return err
			}, func() error {
				cur, err := c.RbacV1().ClusterRoles().Get(ctx, role.Name, metav1.GetOptions{})
				if err != nil {
					return err
				}
				cur.Rules = role.Rules
				_, err = c.RbacV1().ClusterRoles().Update(ctx, cur, metav1.UpdateOptions{})
				return err
			}); err != nil {
				return fmt.Errorf("cluster role %s: %w", role.Name, err)
			}
			crb := &rbacv1.ClusterRoleBinding{
				ObjectMeta: metav1.ObjectMeta{Name: role.Name + "-" + user},
				Subjects:   subjects,
				RoleRef:    rbacv1.RoleRef{APIGroup: rbacv1.GroupName, Kind: "ClusterRole", Name: role.Name},
			}
			if _, err := c.RbacV1().ClusterRoleBindings().Create(ctx, crb, metav1.CreateOptions{}); err != nil && !apierrors.IsAlreadyExists(err) {
				return fmt.Errorf("cluster role binding %s: %w", crb.Name, err)
			}
			granted++
		case "RoleBinding", "ClusterRoleBinding":
			// The binding to the deployer is ours to make; a printed one names its own subject.
		default:
			return fmt.Errorf("unexpected kind %q in the role manifest", meta.Kind)
		}
	}
	if granted == 0 {
		return errors.New("no Role or ClusterRole in the manifest")
	}
	return nil
}

func ensureNamespace(ctx context.Context, c *kubernetes.Clientset, name string) error {
	ns := &corev1.Namespace{ObjectMeta: metav1.ObjectMeta{Name: name}}
	if _, err := c.CoreV1().Namespaces().Create(ctx, ns, metav1.CreateOptions{}); err != nil && !apierrors.IsAlreadyExists(err) {
		return fmt.Errorf("namespace %s: %w", name, err)
	}
	return nil
}

func upsert(_ context.Context, create, update func() error) error {
	err := create()
	if apierrors.IsAlreadyExists(err) {
		return update()
	}
	return err
}
