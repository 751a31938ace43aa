-- Tables that the entitlement service reads and writes. The platform owns
-- them; this copy serves tests, benchmarks and the local demo. Safe to load
-- repeatedly: nothing is dropped and existing tables are left as they are.
--
-- Time columns that the platform fills with local-time text (YYYY-MM-DD
-- hh:mm:ss) and may leave empty or malformed are VARCHAR, so that the text is
-- read back exactly as stored; columns only ever written with a valid current
-- time are DATETIME.

SET NAMES utf8mb4;

-- A product that an enterprise bought.
CREATE TABLE IF NOT EXISTS quorvane_wait_empower (
  id BIGINT NOT NULL AUTO_INCREMENT,
  ent_id BIGINT NOT NULL,
  product_type VARCHAR(32) NOT NULL DEFAULT '',
  use_count INT NULL,
  empower_count INT NULL,
  province_count INT NULL,
  end_time VARCHAR(32) NULL,
  create_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_ent_created (ent_id, create_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One seat of a purchased product, held by one enterprise member.
CREATE TABLE IF NOT EXISTS quorvane_power (
  id BIGINT NOT NULL AUTO_INCREMENT,
  wait_empower_id BIGINT NOT NULL,
  ent_id BIGINT NOT NULL,
  ent_user_id BIGINT NOT NULL,
  status INT NOT NULL DEFAULT 1,
  create_time DATETIME NULL,
  update_time DATETIME NULL,
  PRIMARY KEY (id),
  KEY idx_product_member (wait_empower_id, ent_user_id),
  KEY idx_product_status (wait_empower_id, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Links a purchased product to the order behind it.
CREATE TABLE IF NOT EXISTS quorvane_order (
  id BIGINT NOT NULL AUTO_INCREMENT,
  wait_empower_id BIGINT NOT NULL,
  order_id BIGINT NOT NULL,
  create_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_wait_empower (wait_empower_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The order; filter holds the purchase description as JSON text.
CREATE TABLE IF NOT EXISTS dataexport_order (
  id BIGINT NOT NULL AUTO_INCREMENT,
  order_code VARCHAR(32) NULL,
  product_type VARCHAR(32) NULL,
  user_id VARCHAR(24) NULL,
  user_nickname VARCHAR(64) NULL,
  filter TEXT NULL,
  order_money INT NULL,
  order_status INT NOT NULL DEFAULT 0,
  vip_starttime VARCHAR(32) NULL,
  vip_endtime VARCHAR(32) NULL,
  create_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Membership bundles: s_servers lists bigmember_service ids, comma-separated.
CREATE TABLE IF NOT EXISTS bigmember_combo (
  id BIGINT NOT NULL AUTO_INCREMENT,
  s_name VARCHAR(64) NOT NULL DEFAULT '',
  s_servers VARCHAR(512) NULL,
  i_status INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Catalogue of membership services; the counts are kept as decimal text by
-- the platform's back office.
CREATE TABLE IF NOT EXISTS bigmember_service (
  id INT NOT NULL,
  s_name VARCHAR(64) NOT NULL DEFAULT '',
  i_pid INT NULL,
  i_status INT NOT NULL DEFAULT 0,
  s_count_month VARCHAR(20) NULL,
  s_count_year VARCHAR(20) NULL,
  PRIMARY KEY (id),
  KEY idx_status (i_status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A member's usage allowance of one (effective) membership service.
CREATE TABLE IF NOT EXISTS bigmember_service_user (
  id BIGINT NOT NULL AUTO_INCREMENT,
  s_smainid INT NOT NULL DEFAULT 0,
  s_userid VARCHAR(24) NOT NULL,
  s_serviceid INT NOT NULL DEFAULT 0,
  i_frequency INT NOT NULL DEFAULT 0,
  l_starttime VARCHAR(32) NULL,
  l_endtime VARCHAR(32) NULL,
  i_status INT NOT NULL DEFAULT 0,
  l_createtime VARCHAR(32) NULL,
  l_updatetime VARCHAR(32) NULL,
  PRIMARY KEY (id),
  KEY idx_service_user (s_serviceid, s_userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Enterprise members and their roles and departments.
CREATE TABLE IF NOT EXISTS quorvane_user (
  id BIGINT NOT NULL AUTO_INCREMENT,
  ent_id BIGINT NOT NULL,
  name VARCHAR(64) NOT NULL DEFAULT '',
  phone VARCHAR(20) NULL,
  mail VARCHAR(128) NULL,
  create_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_ent (ent_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS quorvane_role (
  id BIGINT NOT NULL AUTO_INCREMENT,
  ent_id BIGINT NOT NULL DEFAULT 0,
  name VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS quorvane_user_role (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  role_id BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS quorvane_department (
  id BIGINT NOT NULL AUTO_INCREMENT,
  ent_id BIGINT NOT NULL DEFAULT 0,
  name VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS quorvane_department_user (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  dept_id BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
